/*
 * Exercises the bundle installers for the setup UI, its Nginx config and the managed service
 * units, together with the tree-copy helpers they rely on. Each test builds a BundleRig: a
 * temporary tree holding old targets and a fake systemctl. It feeds tar archives made in memory,
 * plain or gzip, to an apply_* function and checks the resulting files, modes, backups, staging
 * directories and the exact sequence of systemctl calls. The tests cover four areas. Check tests
 * confirm that bad metadata or missing content fails before any target is touched. Hostile-archive
 * tests confirm that links, special files, escaping paths and oversized archives are refused.
 * Rollback tests make reloads or restarts fail and confirm the old state comes back. Tree-copy
 * tests cover links, sparse files, cross-filesystem copies and write errors.
 */
#include "daemon/updates/bundle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs.hpp"

#include "daemon/updates/update_test_files.hpp"
#include "support/fake_systemctl.hpp"
#include "support/tar_archive.hpp"
#include "support/temp_dir.hpp"

namespace ov::updates {
namespace {

namespace stdfs = std::filesystem;
using namespace test_files;
using ov::test::tar_dir;
using ov::test::tar_file;
using ov::test::TarEntry;
using ::testing::ElementsAre;

// Fixed clock passed to every install, so backup and staging names are predictable, such as
// "setup-ui-1700000100-backup".
constexpr std::uint64_t kNow = 1700000100;

// Builds a manifest entry with only the component name and latest version set; every other field
// keeps its default.
UpdateManifestComponent component(std::string name, std::string version) {
  UpdateManifestComponent c;
  c.component = std::move(name);
  c.latest_version = std::move(version);
  return c;
}

// Builds artifact metadata JSON by plain concatenation, with no escaping. For example,
// metadata("setup-ui", "1.0.0") gives {"component":"setup-ui","version":"1.0.0"}. The artifactKind
// key appears only when kind is non-empty.
std::string metadata(const std::string& name, const std::string& version, const std::string& kind = "") {
  std::string json = "{\"component\":\"" + name + "\",\"version\":\"" + version + "\"";
  if (!kind.empty()) json += ",\"artifactKind\":\"" + kind + "\"";
  return json + "}";
}

// Lists every path below dir relative to dir, sorted so ElementsAre can compare in a fixed order.
// The iterator uses default options, so it does not descend through symbolic links to folders.
std::vector<std::string> names_under(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) out.push_back(stdfs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Test fixture: a temp directory holding an old web root, an old Nginx config and three old unit
// files, a fake systemctl, and a backups folder under state/update-backups. Member order matters,
// because systemctl and targets read dir.path() in their initializers, which run in declaration
// order.
struct BundleRig {
  ov::test::TempDir dir;
  ov::test::FakeSystemctl systemctl{dir.path()};
  stdfs::path backups = dir.path() / "state" / "update-backups";
  // Install targets under the temp tree. The last argument points the installers at the fake
  // systemctl program instead of the real one.
  BundleInstallTargets targets{dir.path() / "www" / "browser", dir.path() / "nginx" / "sites" / "setup-ui.conf",
                               dir.path() / "systemd", systemctl.program()};

  // Seeds the old state that rollbacks must restore: an index and version 1.0.0 metadata in the
  // web root, plus the config and unit files, each with "old" content.
  BundleRig() {
    write_file(targets.setup_ui_root / "index.html", "old index");
    write_file(targets.setup_ui_root / "yelt-artifact.json", metadata("setup-ui", "1.0.0"));
    write_file(targets.setup_ui_nginx_config, "old conf");
    ::chmod(targets.setup_ui_nginx_config.c_str(), 0640);
    // Seeds exactly these three unit names. The units bundle replaces all three, and the rollback
    // test checks all three afterwards.
    for (const char* unit : {"yelt-ostrel-daemon.service", "yelt-ostrel-local-api.service", "yelt-ostrel-ble.service"}) {
      write_file(targets.systemd_unit_dir / unit, std::string("old ") + unit);
    }
  }

  // The first reload of nginx fails with "nginx: bad config"; the rollback's reload works.
  void fail_first_nginx_reload() {
    // The marker file records that one reload has already happened. The first reload creates it
    // and fails, and every later reload finds it and succeeds. That lets the rollback's own reload
    // pass.
    const std::string marker = dir.path().string() + "/reloaded";
    systemctl.on("reload", "nginx.service",
                 "if [ -f '" + marker + "' ]; then exit 0; fi; touch '" + marker +
                     "'; echo 'nginx: bad config' >&2; exit 1");
  }

  // A setup-UI archive with metadata, a browser tree with varied modes and, optionally, the Nginx
  // config. The 04755 on app.js checks that the set-user-id bit is stripped on install.
  static std::string setup_ui_bundle(bool gzip, const std::string& meta = metadata("setup-ui", "1.2.0", "setup-ui-bundle"),
                                     bool with_conf = true) {
    std::vector<TarEntry> entries{tar_file("yelt-artifact.json", meta), tar_dir("browser"),
                                  tar_file("browser/index.html", "new index", 0600), tar_dir("browser/assets", 0750),
                                  tar_file("browser/assets/app.js", "js", 04755)};
    // with_conf=false leaves the config out, to test that an existing config is left alone.
    if (with_conf) entries.push_back(tar_file("nginx/yelt-ostrel-setup-ui.conf", "new conf", 0600));
    return ov::test::make_tar(entries, gzip);
  }
  // A units archive carrying all three unit files. The daemon unit uses mode 0600 so the test can
  // see it is forced to 0644.
  static std::string units_bundle(bool gzip, const std::string& meta = metadata("device-service-units", "4.0.0")) {
    return ov::test::make_tar({tar_file("yelt-artifact.json", meta),
                           tar_file("systemd/yelt-ostrel-daemon.service", "new daemon unit", 0600),
                           tar_file("systemd/yelt-ostrel-local-api.service", "new local-api unit"),
                           tar_file("systemd/yelt-ostrel-ble.service", "new ble unit")},
                          gzip);
  }
};

// A successful setup-UI install replaces the web root with the archive's browser/ tree. The
// metadata file sits at the root, and the Nginx config is replaced.
TEST(BundleInstallTest, SetupUiReplacesTheWebRootKeepingArchiveBits) {
  BundleRig rig;
  auto r = apply_setup_ui_update(component("setup-ui", "1.2.0"), BundleRig::setup_ui_bundle(true), rig.backups,
                                 rig.targets, kNow);
  // The streamed message is built only when the assertion fails, so display() is never called on a
  // success value.
  ASSERT_TRUE(r.ok()) << r.error().display();
  // The reported version uses the fixed product name, not the manifest's component name.
  EXPECT_EQ(*r, "yelt-ostrel-setup-ui 1.2.0");
  const auto& root = rig.targets.setup_ui_root;
  // Only the archive's content remains; the archive's top-level "browser" folder becomes the root
  // itself.
  EXPECT_THAT(names_under(root), ElementsAre("assets", "assets/app.js", "index.html", "yelt-artifact.json"));
  EXPECT_EQ(read_file(root / "index.html"), "new index");
  EXPECT_EQ(file_mode(root / "index.html"), 0600u);
  EXPECT_EQ(file_mode(root / "assets"), 0750u);
  EXPECT_EQ(file_mode(root / "assets" / "app.js"), 0755u);  // set-user-id dropped
  EXPECT_EQ(read_file(root / "yelt-artifact.json"), metadata("setup-ui", "1.2.0", "setup-ui-bundle"));
  EXPECT_EQ(read_file(rig.targets.setup_ui_nginx_config), "new conf");
  // The config ends up 0644 even though the old file was 0640 and the archive entry was 0600.
  EXPECT_EQ(file_mode(rig.targets.setup_ui_nginx_config), 0644u);
  // Exactly one reload followed by an is-active check on nginx; no restart.
  EXPECT_THAT(rig.systemctl.calls(), ElementsAre("reload nginx.service", "is-active nginx.service"));
  // Backups stay; the staging directory is gone.
  EXPECT_THAT(names_under(rig.backups),
              ElementsAre("setup-ui-1700000100-backup", "setup-ui-1700000100-backup/index.html",
                          "setup-ui-1700000100-backup/yelt-artifact.json", "setup-ui-nginx-1700000100-backup"));
  // The old config is saved as a single file named setup-ui-nginx-<now>-backup.
  EXPECT_EQ(read_file(rig.backups / "setup-ui-nginx-1700000100-backup"), "old conf");
  EXPECT_EQ(file_mode(rig.backups / "setup-ui-nginx-1700000100-backup"), 0755u);
}

// The manifest may name the component "yelt-ostrel-setup-ui" while the metadata says "setup-ui",
// and metadata without an artifactKind is accepted.
TEST(BundleInstallTest, SetupUiWithoutConfigStillReloadsAndLeavesTheConfig) {
  BundleRig rig;
  auto r = apply_setup_ui_update(component("yelt-ostrel-setup-ui", "1.2.0"),
                                 BundleRig::setup_ui_bundle(false, metadata("setup-ui", "1.2.0"), false), rig.backups,
                                 rig.targets, kNow);
  ASSERT_TRUE(r.ok()) << r.error().display();
  // With no config in the archive, the existing config stays, but nginx is still reloaded and
  // checked.
  EXPECT_EQ(read_file(rig.targets.setup_ui_nginx_config), "old conf");
  EXPECT_THAT(rig.systemctl.calls(), ElementsAre("reload nginx.service", "is-active nginx.service"));
}

// Config-only install into a folder that no longer exists; the installer must create nginx/sites
// itself.
TEST(BundleInstallTest, NginxConfigInstallsConfigAndMetadata) {
  BundleRig rig;
  stdfs::remove_all(rig.targets.setup_ui_nginx_config.parent_path());
  const std::string meta = metadata("yelt-ostrel-setup-ui-nginx-config", "2.0.0", "setup-ui-nginx-config");
  auto r = apply_setup_ui_nginx_config_update(
      component("setup-ui-nginx-config", "2.0.0"),
      ov::test::make_tar({tar_file("yelt-artifact.json", meta), tar_file("nginx/yelt-ostrel-setup-ui.conf", "conf 2")}, false),
      rig.backups, rig.targets, kNow);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, "yelt-ostrel-setup-ui-nginx-config 2.0.0");
  // The metadata file lives beside the config, named yelt-ostrel-setup-ui-nginx-config.json.
  const auto meta_path = setup_ui_nginx_config_metadata_path(rig.targets.setup_ui_nginx_config);
  EXPECT_EQ(meta_path, rig.dir.path() / "nginx/sites/yelt-ostrel-setup-ui-nginx-config.json");
  EXPECT_EQ(read_file(rig.targets.setup_ui_nginx_config), "conf 2");
  EXPECT_EQ(read_file(meta_path), meta);
  EXPECT_EQ(file_mode(rig.targets.setup_ui_nginx_config), 0644u);
  EXPECT_EQ(file_mode(meta_path), 0644u);
  // After success the staging directory, named from the manifest component and the clock, is
  // removed.
  EXPECT_FALSE(stdfs::exists(rig.backups / "setup-ui-nginx-config-1700000100-staged"));
}

// A units install rewrites all three units and writes metadata to yelt-ostrel-managed-units.json.
// It restarts only local-api and ble.
TEST(BundleInstallTest, UnitsInstallRestartsTheTwoServicesButNotTheDaemon) {
  BundleRig rig;
  auto r = apply_managed_service_unit_update(component("device-service-units", "4.0.0"), BundleRig::units_bundle(true),
                                             rig.backups, rig.targets, kNow);
  ASSERT_TRUE(r.ok()) << r.error().display();
  // The units result carries both a version string and a record of the backups made.
  EXPECT_EQ(r->version, "yelt-ostrel-managed-units 4.0.0");
  const auto& d = rig.targets.systemd_unit_dir;
  EXPECT_EQ(read_file(d / "yelt-ostrel-daemon.service"), "new daemon unit");
  EXPECT_EQ(read_file(d / "yelt-ostrel-managed-units.json"), metadata("device-service-units", "4.0.0"));
  for (const char* f : {"yelt-ostrel-daemon.service", "yelt-ostrel-local-api.service", "yelt-ostrel-ble.service",
                        "yelt-ostrel-managed-units.json"}) {
    EXPECT_EQ(file_mode(d / f), 0644u) << f;
  }
  EXPECT_EQ(r->backups.daemon_unit, rig.backups / "yelt-ostrel-daemon-unit-1700000100-backup");
  // No metadata backup is recorded because the rig seeded no metadata file before the install.
  EXPECT_FALSE(r->backups.metadata.has_value());
  // One daemon-reload, then, for each restarted service in order, reset-failed, restart and
  // is-active. The daemon unit is written but never restarted.
  EXPECT_THAT(rig.systemctl.calls(),
              ElementsAre("daemon-reload", "reset-failed yelt-ostrel-local-api.service",
                          "restart yelt-ostrel-local-api.service", "is-active yelt-ostrel-local-api.service",
                          "reset-failed yelt-ostrel-ble.service", "restart yelt-ostrel-ble.service",
                          "is-active yelt-ostrel-ble.service"));
}

// ---- checks ----

struct CheckCase {
  // Label shown by SCOPED_TRACE so a failing case can be identified.
  const char* name;
  int family;  // 0 setup UI, 1 nginx config, 2 units
  std::string manifest_name;
  std::vector<TarEntry> entries;
  std::string expected;  // "{staging}" stands for the staging directory
};

// Calls the installer for the given family and reduces the units result to its version string. All
// three families can then share one DResult<std::string> check.
DResult<std::string> run_family(int family, const UpdateManifestComponent& c, const std::string& bytes,
                                BundleRig& rig) {
  if (family == 0) return apply_setup_ui_update(c, bytes, rig.backups, rig.targets, kNow);
  if (family == 1) return apply_setup_ui_nginx_config_update(c, bytes, rig.backups, rig.targets, kNow);
  auto r = apply_managed_service_unit_update(c, bytes, rig.backups, rig.targets, kNow);
  // Moves the error out of the failed units result into a string-typed DResult.
  if (!r) return Err(std::move(r).error());
  return std::move(r->version);
}

// Each case must fail during extraction or checking, before any install step. Every target then
// keeps its old content and systemctl is never called.
TEST(BundleCheckTest, FailuresBeforeTheInstallTouchNothing) {
  // Builds a complete units archive around the given metadata, so only the metadata varies between
  // cases.
  const auto units = [](std::string meta) {
    return std::vector<TarEntry>{tar_file("yelt-artifact.json", std::move(meta)),
                                 tar_file("systemd/yelt-ostrel-daemon.service", "u"),
                                 tar_file("systemd/yelt-ostrel-local-api.service", "u"),
                                 tar_file("systemd/yelt-ostrel-ble.service", "u")};
  };
  // Each case holds the family, the manifest component name, the archive entries and the expected
  // message prefix. The manifest version is always "2".
  const std::vector<CheckCase> cases{
      {"no metadata", 0, "setup-ui", {tar_dir("browser")},
       "setup-ui update artifact is missing yelt-artifact.json: No such file or directory (os error 2)"},
      {"bad metadata", 1, "setup-ui-nginx-config", {tar_file("yelt-artifact.json", "{\"component\":1}")},
       "failed to decode setup-ui Nginx config update metadata from {staging}/yelt-artifact.json: "},
      {"no browser", 0, "setup-ui", {tar_file("yelt-artifact.json", metadata("setup-ui", "2"))},
       "setup-ui update artifact is missing browser/ content under {staging}"},
      {"browser is a file", 0, "setup-ui",
       {tar_file("yelt-artifact.json", metadata("setup-ui", "2")), tar_file("browser", "x")},
       "setup-ui update artifact is missing browser/ content under {staging}"},
      {"no nginx conf", 1, "setup-ui-nginx-config", {tar_file("yelt-artifact.json", metadata("setup-ui-nginx-config", "2"))},
       "setup-ui Nginx config update artifact is missing {staging}/nginx/yelt-ostrel-setup-ui.conf"},
      {"no ble unit", 2, "device-service-units",
       {tar_file("yelt-artifact.json", metadata("device-service-units", "2")),
        tar_file("systemd/yelt-ostrel-daemon.service", "u"), tar_file("systemd/yelt-ostrel-local-api.service", "u")},
       "managed service-unit update artifact is missing {staging}/systemd/yelt-ostrel-ble.service"},
      {"two units missing", 2, "device-service-units",
       {tar_file("yelt-artifact.json", metadata("device-service-units", "2")),
        tar_file("systemd/yelt-ostrel-local-api.service", "u")},
       "managed service-unit update artifact is missing {staging}/systemd/yelt-ostrel-daemon.service"},
      {"ui component", 0, "setup-ui",
       {tar_file("yelt-artifact.json", metadata("setup-ui-nginx-config", "2")), tar_dir("browser")},
       "setup-ui update artifact reported unexpected component 'setup-ui-nginx-config'"},
      {"conf component", 1, "setup-ui-nginx-config",
       {tar_file("yelt-artifact.json", metadata("setup-ui", "2")), tar_file("nginx/yelt-ostrel-setup-ui.conf", "c")},
       "setup-ui Nginx config update artifact reported unexpected component 'setup-ui'"},
      {"units component", 2, "device-service-units", units(metadata("Device-Service-Units", "2")),
       "managed service-unit update artifact component 'Device-Service-Units' does not match manifest component "
       "'device-service-units'"},
      {"version with a trailing space", 2, "device-service-units", units(metadata("device-service-units", "2 ")),
       "managed service-unit update artifact reported version '2 ' but the manifest expected '2'"},
      {"ui version", 0, "setup-ui", {tar_file("yelt-artifact.json", metadata("setup-ui", "2.0")), tar_dir("browser")},
       "setup-ui update artifact reported version '2.0' but the manifest expected '2'"},
      {"conf kind", 1, "setup-ui-nginx-config",
       {tar_file("yelt-artifact.json", metadata("setup-ui-nginx-config", "2", "setup-ui-bundle")),
        tar_file("nginx/yelt-ostrel-setup-ui.conf", "c")},
       "setup-ui Nginx config update artifact reported unsupported artifact kind 'setup-ui-bundle'"},
      {"units kind", 2, "device-service-units", units(metadata("device-service-units", "2", "unit-bundle")),
       "managed service-unit update artifact reported unsupported artifact kind 'unit-bundle'"},
  };
  // Each case gets a fresh rig, so the old targets are intact whatever earlier cases did.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BundleRig rig;
    auto r = run_family(c.family, component(c.manifest_name, "2"), ov::test::make_tar(c.entries, true), rig);
    ASSERT_FALSE(r.ok());
    // The staging folder is named from the manifest component and the clock, for example
    // setup-ui-1700000100-staged.
    const stdfs::path staging = rig.backups / (c.manifest_name + "-1700000100-staged");
    std::string expected = c.expected;
    // Nine is the length of "{staging}". Only the first occurrence is replaced, which covers every
    // case here.
    if (auto at = expected.find("{staging}"); at != std::string::npos) expected.replace(at, 9, staging.string());
    // Compares a prefix only, because the decode failure message ends with decoder detail that the
    // case does not pin down.
    EXPECT_EQ(r.error().display().substr(0, expected.size()), expected) << r.error().display();
    // A failed check leaves the staging directory in place; only the targets must stay untouched.
    EXPECT_TRUE(stdfs::is_directory(staging));
    EXPECT_EQ(read_file(rig.targets.setup_ui_root / "index.html"), "old index");
    EXPECT_EQ(read_file(rig.targets.setup_ui_nginx_config), "old conf");
    EXPECT_EQ(read_file(rig.targets.systemd_unit_dir / "yelt-ostrel-ble.service"), "old yelt-ostrel-ble.service");
    EXPECT_TRUE(rig.systemctl.calls().empty());
  }
}

// Both plain and gzip archives install. Inputs of one byte, two bytes or nothing fail without
// changing the web root.
TEST(BundleCheckTest, PlainGzipAndOneByteArtifacts) {
  BundleRig rig;
  EXPECT_TRUE(apply_managed_service_unit_update(component("device-service-units", "4.0.0"),
                                                BundleRig::units_bundle(false), rig.backups, rig.targets, kNow)
                  .ok());
  // Uses kNow + 1 so this second install's backups and staging get names distinct from the first.
  EXPECT_TRUE(apply_managed_service_unit_update(component("device-service-units", "4.0.0"),
                                                BundleRig::units_bundle(true), rig.backups, rig.targets, kNow + 1)
                  .ok());
  // All three inputs run against the rig after two successful unit installs, reusing the same
  // backups folder.
  for (const std::string& bytes : {std::string("\x1f"), std::string("\x1f\x8b"), std::string()}) {
    auto r = apply_setup_ui_update(component("setup-ui", "1"), bytes, rig.backups, rig.targets, kNow);
    ASSERT_FALSE(r.ok());
    // rfind(prefix, 0) == 0 is a starts-with check; either an I/O error from unpacking or a
    // missing-metadata error is accepted.
    EXPECT_EQ(r.error().display().rfind("I/O error: ", 0) == 0 ||
                  r.error().display().rfind("setup-ui update artifact is missing yelt-artifact.json", 0) == 0,
              true)
        << r.error().display();
  }
  EXPECT_EQ(read_file(rig.targets.setup_ui_root / "index.html"), "old index");
}

// A staging folder left from an earlier run in the same second must be cleared before extraction,
// so stale files do not count as content.
TEST(BundleCheckTest, AStaleStagingTreeOfTheSameSecondIsReplaced) {
  BundleRig rig;
  const stdfs::path staging = rig.backups / "setup-ui-1700000100-staged";
  write_file(staging / "browser" / "stale.html", "stale");
  write_file(staging / "yelt-artifact.json", metadata("setup-ui", "1.2.0"));
  // Calls extraction directly, without an install, so only the staging folder is inspected.
  auto extracted = extract_setup_ui_artifact(component("setup-ui", "1.2.0"),
                                             ov::test::make_tar({tar_file("yelt-artifact.json", metadata("setup-ui", "1.2.0"))}, false),
                                             rig.backups, kNow);
  ASSERT_FALSE(extracted.ok());
  EXPECT_EQ(extracted.error().display(), "setup-ui update artifact is missing browser/ content under " + staging.string());
  // The stale browser/stale.html is gone; only the freshly extracted metadata remains, which is
  // why the browser/ check fails.
  EXPECT_THAT(names_under(staging), ElementsAre("yelt-artifact.json"));
}

// ---- hostile archives ----

TEST(BundleHostileArchiveTest, NothingLandsOutsideTheStagingDirectory) {
  // Each case pairs hostile entries with the exact error expected.
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::string expected;
  };
  const auto meta = tar_file("yelt-artifact.json", metadata("setup-ui", "1.2.0"));
  TarEntry symlink{"browser/evil", "", 0777, AE_IFLNK, "/etc/passwd", false};
  TarEntry hardlink{"browser/evil", "", 0644, AE_IFREG, "../../outside", true};
  TarEntry fifo{"browser/pipe", "", 0644, AE_IFIFO, "", false};
  TarEntry device{"browser/null", "", 0644, AE_IFCHR, "", false};
  TarEntry block{"browser/disk", "", 0644, AE_IFBLK, "", false};
  // Makes browser itself a link pointing outside; the next case tries to write a file through it.
  TarEntry dir_link{"browser", "", 0777, AE_IFLNK, "../../outside-dir", false};
  const std::vector<Case> cases{
      {"symlink", {meta, tar_dir("browser"), symlink}, "setup-ui update artifact entry browser/evil is a link or special file"},
      {"hardlink", {meta, tar_dir("browser"), hardlink}, "setup-ui update artifact entry browser/evil is a link or special file"},
      {"fifo", {meta, tar_dir("browser"), fifo}, "setup-ui update artifact entry browser/pipe is a link or special file"},
      {"char device", {meta, tar_dir("browser"), device}, "setup-ui update artifact entry browser/null is a link or special file"},
      {"block device", {meta, tar_dir("browser"), block}, "setup-ui update artifact entry browser/disk is a link or special file"},
      {"dot-dot", {meta, tar_file("../x", "escaped")}, "setup-ui update artifact entry ../x leaves the staging directory"},
      {"nested dot-dot", {meta, tar_file("browser/../../x", "escaped")},
       "setup-ui update artifact entry browser/../../x leaves the staging directory"},
      {"absolute", {meta, tar_file("/abs", "escaped")}, "setup-ui update artifact entry /abs leaves the staging directory"},
      {"link then through it", {meta, dir_link, tar_file("browser/y", "escaped")},
       "setup-ui update artifact entry browser is a link or special file"},
  };
  // A fresh rig per case, but both compressions run on the same rig. The second run therefore also
  // meets the staging folder left by the first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BundleRig rig;
    for (bool gzip : {false, true}) {
      auto r = apply_setup_ui_update(component("setup-ui", "1.2.0"), ov::test::make_tar(c.entries, gzip), rig.backups,
                                     rig.targets, kNow);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), c.expected);
    }
    // The staging folder exists after the failures, which shows where extraction happened.
    EXPECT_THAT(names_under(rig.dir.path()),
                ::testing::IsSupersetOf({"state/update-backups/setup-ui-1700000100-staged"}));
    // Every path under the temp root must begin with one of the rig's own top-level folders;
    // anything else would have escaped.
    for (const auto& name : names_under(rig.dir.path())) {
      const bool expected_place = name.rfind("state", 0) == 0 || name.rfind("www", 0) == 0 ||
                                  name.rfind("nginx", 0) == 0 || name.rfind("systemd", 0) == 0 ||
                                  name.rfind("fake-systemctl", 0) == 0;
      EXPECT_TRUE(expected_place) << name;
    }
    // The target of the dot-dot cases, backups/x, was never created.
    EXPECT_FALSE(stdfs::exists(rig.backups / "x"));
    EXPECT_FALSE(stdfs::exists(rig.dir.path() / "outside-dir"));
    // The web root still holds only the seeded files.
    EXPECT_THAT(names_under(rig.targets.setup_ui_root), ElementsAre("index.html", "yelt-artifact.json"));
    EXPECT_TRUE(rig.systemctl.calls().empty());
  }
}

// Checks the total-size and entry-count caps on archive input.
TEST(BundleHostileArchiveTest, SizeAndEntryCaps) {
  BundleRig rig;
  // The header claims a size over the cap without carrying the data, so the cap is enforced from
  // header sizes.
  auto big = apply_setup_ui_update(component("setup-ui", "1"),
                                   ov::test::ustar_header_claiming("browser/huge", kBundleMaxUnpackedBytes + 1), rig.backups,
                                   rig.targets, kNow);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().display(), "setup-ui update artifact unpacks to more than 1073741824 bytes");
  // Two files each within the cap whose sum is not.
  std::string one_byte(512, '\0');
  one_byte[0] = 'x';
  // Entry "a" holds 1 byte and "b" claims exactly the cap, so neither alone is too big but their
  // total is cap + 1.
  auto sum = apply_setup_ui_update(component("setup-ui", "1"),
                                   ov::test::ustar_header_claiming("a", 1) + one_byte +
                                       ov::test::ustar_header_claiming("b", kBundleMaxUnpackedBytes),
                                   rig.backups, rig.targets, kNow);
  ASSERT_FALSE(sum.ok());
  EXPECT_NE(sum.error().display().find("more than 1073741824 bytes"), std::string::npos) << sum.error().display();

  // kBundleMaxEntries + 1 identical directory entries. Every entry counts, even one repeating an
  // earlier path.
  std::vector<TarEntry> many(kBundleMaxEntries + 1, tar_dir("browser"));
  auto count = apply_setup_ui_update(component("setup-ui", "1"), ov::test::make_tar(many, true), rig.backups, rig.targets,
                                     kNow);
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error().display(), "setup-ui update artifact holds more than 100000 entries");
}

// ---- rollbacks ----

TEST(BundleRollbackTest, SetupUiReloadFailurePutsTheOldTreeAndConfigBack) {
  // The first nginx reload fails and the rollback's reload succeeds.
  BundleRig rig;
  rig.fail_first_nginx_reload();
  auto r = apply_setup_ui_update(component("setup-ui", "1.2.0"), BundleRig::setup_ui_bundle(true), rig.backups,
                                 rig.targets, kNow);
  ASSERT_FALSE(r.ok());
  // The reload's stderr starts the message, followed by the rollback note.
  EXPECT_EQ(r.error().display(), "nginx: bad config; restored previous setup UI bundle from backup");
  // The new files, including assets/, are gone; the old tree is back exactly.
  EXPECT_THAT(names_under(rig.targets.setup_ui_root), ElementsAre("index.html", "yelt-artifact.json"));
  EXPECT_EQ(read_file(rig.targets.setup_ui_root / "index.html"), "old index");
  EXPECT_EQ(read_file(rig.targets.setup_ui_nginx_config), "old conf");
  // The test expects the restored config to be 0755, not its seeded 0640.
  EXPECT_EQ(file_mode(rig.targets.setup_ui_nginx_config), 0755u);
  // The staging folder is kept after a rollback.
  EXPECT_TRUE(stdfs::is_directory(rig.backups / "setup-ui-1700000100-staged"));
}

TEST(BundleRollbackTest, SetupUiRollbackReloadFailureIsNamed) {
  BundleRig rig;
  // is-active always prints "failed", so the install's check and the rollback's check both fail.
  rig.systemctl.on("is-active", "nginx.service", "echo failed; exit 0");
  auto r = apply_setup_ui_update(component("setup-ui", "1.2.0"), BundleRig::setup_ui_bundle(false), rig.backups,
                                 rig.targets, kNow);
  ASSERT_FALSE(r.ok());
  // Both failures are reported: the install's, then the rollback's own reload failure.
  EXPECT_EQ(r.error().display(),
            "nginx.service reported 'failed' instead of 'active' after reload; restored previous setup UI bundle but "
            "failed to reload nginx.service during rollback: nginx.service reported 'failed' instead of 'active' after "
            "reload");
}

// When no config existed before the install, the rollback removes the new one instead of restoring
// a backup.
TEST(BundleRollbackTest, NginxConfigWhereNoneExistedIsDeletedAgain) {
  BundleRig rig;
  stdfs::remove(rig.targets.setup_ui_nginx_config);
  const auto meta_path = setup_ui_nginx_config_metadata_path(rig.targets.setup_ui_nginx_config);
  write_file(meta_path, "old meta");
  // nginx reads as inactive while the config file exists and as active once it is gone, so only
  // the rollback's check passes.
  rig.systemctl.on("is-active", "nginx.service",
                   "if [ -f '" + rig.targets.setup_ui_nginx_config.string() + "' ]; then echo inactive; else echo active; fi; exit 0");
  auto r = apply_setup_ui_nginx_config_update(
      component("setup-ui-nginx-config", "2"),
      ov::test::make_tar({tar_file("yelt-artifact.json", metadata("setup-ui-nginx-config", "2")),
                      tar_file("nginx/yelt-ostrel-setup-ui.conf", "bad conf")},
                     true),
      rig.backups, rig.targets, kNow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "nginx.service reported 'inactive' instead of 'active' after reload; restored previous setup UI Nginx "
            "config from backup");
  EXPECT_FALSE(stdfs::exists(rig.targets.setup_ui_nginx_config));
  // The old metadata file is restored with its content, and with mode 0644 per the next line.
  EXPECT_EQ(read_file(meta_path), "old meta");
  EXPECT_EQ(file_mode(meta_path), 0644u);
}

// ble fails its check only while its unit file contains "new", so the restart after restoring the
// old units passes.
TEST(BundleRollbackTest, UnitsBleRestartFailureRestoresUnitsAndRestartsWithThem) {
  BundleRig rig;
  // Path of the live ble unit that the fake is-active script inspects.
  const auto ble = rig.targets.systemd_unit_dir / "yelt-ostrel-ble.service";
  rig.systemctl.on("is-active", "yelt-ostrel-ble.service",
                   "if grep -q new '" + ble.string() + "'; then echo failed; else echo active; fi; exit 0");
  auto r = apply_managed_service_unit_update(component("device-service-units", "4.0.0"), BundleRig::units_bundle(true),
                                             rig.backups, rig.targets, kNow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "yelt-ostrel-ble.service reported 'failed' instead of 'active' after restart; restored previous managed "
            "service units from backup");
  const auto& d = rig.targets.systemd_unit_dir;
  for (const char* unit : {"yelt-ostrel-daemon.service", "yelt-ostrel-local-api.service", "yelt-ostrel-ble.service"}) {
    EXPECT_EQ(read_file(d / unit), std::string("old ") + unit);
    // The test expects the restored units to be 0755.
    EXPECT_EQ(file_mode(d / unit), 0755u);
  }
  // No metadata existed before, so the rollback deletes the one the install wrote.
  EXPECT_FALSE(stdfs::exists(d / "yelt-ostrel-managed-units.json"));
  const auto calls = rig.systemctl.calls();
  // The install's 7 calls (daemon-reload and three per service), then the same 7 for the rollback.
  // Index 7 is the rollback's daemon-reload and index 13 its last check.
  ASSERT_EQ(calls.size(), 14u);
  EXPECT_EQ(calls[7], "daemon-reload");
  EXPECT_EQ(calls[13], "is-active yelt-ostrel-ble.service");
  // Neither the install nor the rollback touches the daemon service.
  for (const auto& call : calls) EXPECT_EQ(call.find("yelt-ostrel-daemon.service"), std::string::npos) << call;
}

// Restarting local-api always fails, so the install fails and so does the rollback's attempt to
// bring services back.
TEST(BundleRollbackTest, UnitsRollbackThatCannotRecoverSaysSo) {
  BundleRig rig;
  write_file(rig.targets.systemd_unit_dir / "yelt-ostrel-managed-units.json", "old meta");
  rig.systemctl.on("restart", "yelt-ostrel-local-api.service", "echo 'Job failed' >&2; exit 1");
  auto r = apply_managed_service_unit_update(component("device-service-units", "4.0.0"), BundleRig::units_bundle(false),
                                             rig.backups, rig.targets, kNow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "Job failed; restored previous managed service units but failed to recover active services during "
            "rollback: Job failed");
  // Even though service recovery failed, the previous metadata file is put back.
  EXPECT_EQ(read_file(rig.targets.systemd_unit_dir / "yelt-ostrel-managed-units.json"), "old meta");
}

// ---- tree copies ----

TEST(BundleTreeCopyTest, LinksAreCopiedAsLinksAndSpecialFilesRefused) {
  // Standalone temp tree; these checks need no rig.
  ov::test::TempDir dir;
  const auto root = dir.path() / "root";
  write_file(root / "index.html", "x");
  write_file(dir.path() / "secret", "secret content");
  // A link inside the tree pointing to a file outside it.
  stdfs::create_symlink(dir.path() / "secret", root / "planted");
  // The link is recreated as a link with the same target, so the secret's content is never copied
  // into the tree.
  ASSERT_TRUE(copy_directory_tree(root, dir.path() / "copy").ok());
  EXPECT_TRUE(stdfs::is_symlink(dir.path() / "copy" / "planted"));
  EXPECT_EQ(stdfs::read_symlink(dir.path() / "copy" / "planted"), dir.path() / "secret");

  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
  // A FIFO is neither a file, a folder nor a link, so the backup copy refuses it by path.
  auto r = backup_existing_directory(root, dir.path() / "backups", kNow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "cannot copy " + (root / "pipe").string() + ": not a regular file, directory or symbolic link");

  // A missing source fails with a message naming setup-ui, whatever the folder is called.
  auto missing = backup_existing_directory(dir.path() / "none", dir.path() / "backups", kNow);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(),
            "cannot update setup-ui because " + (dir.path() / "none").string() + " does not exist");
}

// Folders under `dir` (itself included) that every user may write into.
std::vector<std::string> world_writable_folders(const stdfs::path& dir) {
  // Checks the start folder itself first, because the iterator yields only entries below it.
  std::vector<std::string> out;
  if ((file_mode(dir) & 0002) != 0) out.push_back(dir.string());
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    // is_directory follows links, so is_symlink excludes links to folders, whose own mode would be
    // 0777.
    if (e.is_directory() && !e.is_symlink() && (file_mode(e.path()) & 0002) != 0) out.push_back(e.path().string());
  }
  return out;
}

// A web root that is a link to a folder: its backup, and the root that a rollback puts back,
// get the mode of that folder, not the link's own 0777.
TEST(BundleTreeCopyTest, ALinkedWebRootGivesItsBackupAndRestoredRootTheFoldersMode) {
  // Replaces the web root with a link to a 0750 folder, then forces a rollback.
  BundleRig rig;
  const auto& root = rig.targets.setup_ui_root;
  const auto real = rig.dir.path() / "www" / "browser-real";
  stdfs::rename(root, real);
  ASSERT_EQ(::chmod(real.c_str(), 0750), 0);
  stdfs::create_symlink(real, root);
  rig.fail_first_nginx_reload();
  auto r = apply_setup_ui_update(component("setup-ui", "1.2.0"), BundleRig::setup_ui_bundle(true), rig.backups,
                                 rig.targets, kNow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "nginx: bad config; restored previous setup UI bundle from backup");

  const auto backup = rig.backups / "setup-ui-1700000100-backup";
  // The backup takes the mode of the folder the link led to.
  EXPECT_EQ(file_mode(backup), 0750u);
  // After rollback the root is a real folder, not a link, with the linked folder's old content and
  // mode.
  EXPECT_FALSE(stdfs::is_symlink(root));
  EXPECT_EQ(file_mode(root), 0750u);
  EXPECT_EQ(read_file(root / "index.html"), "old index");
  // No folder in the restored root or the backup is left writable by everyone.
  EXPECT_THAT(world_writable_folders(root), ::testing::IsEmpty());
  EXPECT_THAT(world_writable_folders(backup), ::testing::IsEmpty());
}

// A link where the copy expects a folder, at the destination or in place of a subfolder of
// an existing destination, is refused with its path; the folder it leads to keeps its
// content and mode.
TEST(BundleTreeCopyTest, ALinkWhereAFolderBelongsIsRefusedAndNothingGoesThroughIt) {
  // Source tree with a subfolder, plus an outside folder with 0700 mode and one file, which must
  // stay unchanged in every case.
  ov::test::TempDir dir;
  const auto root = dir.path() / "root";
  write_file(root / "index.html", "new index");
  write_file(root / "assets" / "app.js", "js");
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root / "assets").c_str(), 0755), 0);
  const auto outside = dir.path() / "outside";
  write_file(outside / "keep", "kept");
  ASSERT_EQ(::chmod(outside.c_str(), 0700), 0);

  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> plant;  // given the destination
    std::string refused;                             // relative to the destination; "" for itself
    std::string why;
  };
  // Each case plants a link or file at the destination or at destination/assets before copying.
  const std::vector<Case> cases{
      {"link at the destination", [&](const stdfs::path& d) { stdfs::create_symlink(outside, d); }, "",
       "it is a symbolic link, not a folder"},
      {"dangling link at the destination",
       [&](const stdfs::path& d) { stdfs::create_symlink(outside / "made", d); }, "",
       "it is a symbolic link, not a folder"},
      {"link in place of a subfolder",
       [&](const stdfs::path& d) {
         write_file(d / "old.html", "old");
         stdfs::create_symlink(outside, d / "assets");
       },
       "assets", "it is a symbolic link, not a folder"},
      {"file in place of a subfolder", [&](const stdfs::path& d) { write_file(d / "assets", "a file"); }, "assets",
       "it is not a folder"},
  };
  // Each case copies into its own destination under copies/, named after the case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto destination = dir.path() / "copies" / c.name;
    stdfs::create_directories(destination.parent_path());
    c.plant(destination);
    auto r = copy_directory_tree(root, destination);
    // An empty refused path means the destination itself, for example copies/link at the
    // destination.
    const auto refused = c.refused.empty() ? destination : destination / c.refused;
    EXPECT_FALSE(r.ok());
    // Only compares the message on failure, since display() needs an error.
    if (!r.ok()) {
      EXPECT_EQ(r.error().display(), "cannot copy into " + refused.string() + ": " + c.why);
    }
    // Nothing was written through the link and the outside folder's mode is unchanged.
    EXPECT_THAT(names_under(outside), ElementsAre("keep"));
    EXPECT_EQ(file_mode(outside), 0700u);
    EXPECT_EQ(read_file(outside / "keep"), "kept");
  }
}

// A linked web root named with a trailing "/" or "/.", which would lead through the link:
// the install replaces the link and never empties or writes into the folder it leads to,
// and a copy into that spelling is refused as a copy into the link itself.
TEST(BundleTreeCopyTest, ALinkNamedThroughATrailingSlashOrDotIsNotFollowed) {
  // Three spellings that would resolve through the link if the path were followed as written.
  for (const std::string spelling : {"/", "/.", "//./"}) {
    SCOPED_TRACE(spelling);
    ov::test::TempDir dir;
    const auto real = dir.path() / "real";
    write_file(real / "keep.html", "kept");
    ASSERT_EQ(::chmod(real.c_str(), 0700), 0);
    const auto root = dir.path() / "root";
    stdfs::create_symlink(real, root);
    const auto browser = dir.path() / "browser";
    write_file(browser / "new.html", "new");
    ASSERT_EQ(::chmod(browser.c_str(), 0755), 0);

    // The copy reports the link path without the appended spelling.
    auto refused = copy_directory_tree(browser, root.string() + spelling);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "cannot copy into " + root.string() + ": it is a symbolic link, not a folder");

    // Restoring into the same spelling replaces the link with a real folder holding the backup's
    // content.
    auto r = restore_backup_directory(browser, root.string() + spelling);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_FALSE(stdfs::is_symlink(root));
    EXPECT_THAT(names_under(root), ElementsAre("new.html"));
    // The new folder takes the backup's 0755 mode.
    EXPECT_EQ(file_mode(root), 0755u);
    // The folder the link led to keeps its file and its 0700 mode.
    EXPECT_THAT(names_under(real), ElementsAre("keep.html"));
    EXPECT_EQ(file_mode(real), 0700u);
  }
}

// Data islands of a sparse file: what lies between them is never written.
struct Island {
  // Byte offset where the island starts in the file.
  off_t offset;
  std::size_t length;
};

// Bytes that differ from block to block, so a piece copied to the wrong place shows.
std::string pattern_bytes(off_t offset, std::size_t length) {
  // Every byte is 1 to 251, never zero, so data cannot be mistaken for a hole, which reads as
  // zeros. For example, offset 0 gives 1, offset 1 gives 32, and offset 4096 gives 223.
  std::string out(length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    const auto at = static_cast<std::uint64_t>(offset) + i;
    out[i] = static_cast<char>((at * 31 + at / 4096) % 251 + 1);
  }
  return out;
}

// Writes each island with pwrite at its offset, leaving unwritten ranges as holes. It then sets
// the length, so a trailing hole extends the file.
void write_sparse(const stdfs::path& path, off_t size, const std::vector<Island>& islands, mode_t mode) {
  stdfs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0);
  for (const auto& island : islands) {
    const std::string bytes = pattern_bytes(island.offset, island.length);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), island.offset), static_cast<ssize_t>(bytes.size()));
  }
  // Sets the final length after the islands, so size can exceed the last island; with no islands
  // the whole file is a hole.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::fchmod(fd, mode);
  ::close(fd);
}

// Compares two files piece by piece, without holding either whole.
void expect_same_bytes(const stdfs::path& expected, const stdfs::path& actual) {
  // Sizes are checked first so the loop can assume both streams end together.
  ASSERT_EQ(stdfs::file_size(actual), stdfs::file_size(expected)) << actual;
  std::ifstream a(expected, std::ios::binary);
  std::ifstream b(actual, std::ios::binary);
  // One-MiB buffers bound memory use even for files of tens of MiB.
  std::string x(1 << 20, '\0');
  std::string y(1 << 20, '\0');
  for (std::uint64_t at = 0;; at += x.size()) {
    a.read(x.data(), static_cast<std::streamsize>(x.size()));
    b.read(y.data(), static_cast<std::streamsize>(y.size()));
    // Both streams must yield the same count each round; a count of zero ends the loop.
    ASSERT_EQ(a.gcount(), b.gcount());
    if (a.gcount() == 0) break;
    ASSERT_TRUE(std::equal(x.begin(), x.begin() + a.gcount(), y.begin())) << actual << " differs in the MiB at " << at;
  }
}

// A temp directory on /dev/shm, when that is another file system than `here`; there the
// kernel refuses copy_file_range and the copy goes through its buffer.
struct OtherFileSystemDir {
  stdfs::path path;
  explicit OtherFileSystemDir(const stdfs::path& here) {
    struct stat a {}, b {};
    // Leaves path empty when /dev/shm is missing or on the same device as here; callers then skip
    // the cross-filesystem run.
    if (::stat("/dev/shm", &b) != 0 || ::stat(here.c_str(), &a) != 0 || a.st_dev == b.st_dev) return;
    std::string templ = "/dev/shm/ov-test-XXXXXX";
    // mkdtemp replaces the X's in place, so templ holds the created folder's name.
    if (::mkdtemp(templ.data()) != nullptr) path = templ;
  }
  // Removes the folder with the error-code overload so teardown never throws.
  ~OtherFileSystemDir() {
    std::error_code ec;
    if (!path.empty()) stdfs::remove_all(path, ec);
  }
};

TEST(BundleTreeCopyTest, ADenseFileLargerThanTheBufferCopiesExactly) {
  ov::test::TempDir dir;
  const auto root = dir.path() / "root";
  // Five chunks plus 4099 bytes, so the last copy round is a partial chunk.
  const off_t size = static_cast<off_t>(5 * fs::kCopyChunkBytes + 4099);
  write_sparse(root / "assets" / "big.bin", size, {{0, static_cast<std::size_t>(size)}}, 0604);
  // A zero-length file checks that the copy handles an empty source.
  write_sparse(root / "empty", 0, {}, 0600);
  OtherFileSystemDir shm(dir.path());
  // Copies on the same file system and, when available, onto /dev/shm.
  for (const auto& copy : {dir.path() / "copy", shm.path / "copy"}) {
    // With no /dev/shm folder, shm.path / "copy" is just "copy", whose parent is empty, so that
    // run is skipped.
    if (copy.parent_path().empty()) continue;
    SCOPED_TRACE(copy.string());
    ASSERT_TRUE(copy_directory_tree(root, copy).ok());
    expect_same_bytes(root / "assets" / "big.bin", copy / "assets" / "big.bin");
    EXPECT_EQ(file_mode(copy / "assets" / "big.bin"), 0604u);
    EXPECT_EQ(stdfs::file_size(copy / "empty"), 0u);
  }
}

TEST(BundleTreeCopyTest, SparseFilesStaySparseThroughBackupAndRestore) {
  ov::test::TempDir dir;
  constexpr off_t kMiB = 1 << 20;
  // Probe: 8 MiB long with only 4096 bytes written; if it still takes 4 MiB or more, the file
  // system keeps no holes.
  write_sparse(dir.path() / "probe", 8 * kMiB, {{0, 4096}}, 0600);
  if (allocated_bytes(dir.path() / "probe") >= 4 * kMiB) {
    GTEST_SKIP() << "the file system under " << dir.path() << " keeps no holes in files";
  }
  struct Layout {
    const char* name;
    off_t size;
    std::vector<Island> islands;
  };
  // Covers a trailing hole, a leading hole with data to the end, and a file that is all hole.
  const std::vector<Layout> layouts{
      {"islands-and-trailing-hole", 64 * kMiB,
       {{0, 70000}, {32 * kMiB + 12345, 100000}, {60 * kMiB - 5, 1 * kMiB + 11}}},
      {"leading-hole-data-to-the-end", 16 * kMiB, {{16 * kMiB - 300001, 300001}}},
      {"only-a-hole", 8 * kMiB, {}},
  };
  const auto root = dir.path() / "www";
  for (const auto& layout : layouts) write_sparse(root / "data" / layout.name, layout.size, layout.islands, 0640);

  OtherFileSystemDir shm(dir.path());
  // Backs up and restores into each place; an empty place means /dev/shm was not usable.
  for (const auto& place : {dir.path(), shm.path}) {
    if (place.empty()) continue;
    SCOPED_TRACE(place.string());
    auto backup = backup_existing_directory(root, place / "backups", kNow);
    ASSERT_TRUE(backup.ok()) << backup.error().display();
    const auto restored = place / "restored";
    // Restores from the folder the backup returned.
    ASSERT_TRUE(restore_backup_directory(*backup, restored).ok());
    for (const auto& layout : layouts) {
      SCOPED_TRACE(layout.name);
      const auto source = root / "data" / layout.name;
      for (const auto& copy : {*backup / "data" / layout.name, restored / "data" / layout.name}) {
        expect_same_bytes(source, copy);
        EXPECT_EQ(file_mode(copy), 0640u);
        // Only the islands take blocks: a few MiB at most, against the tens of MiB of size.
        EXPECT_LE(allocated_bytes(copy), allocated_bytes(source) + kMiB) << copy;
        // An absolute ceiling, so a copy that fills every hole fails even if the source itself
        // took many blocks.
        EXPECT_LT(allocated_bytes(copy), 4 * kMiB) << copy;
      }
    }
  }
}

// A failed write during a backup must surface as an I/O error and leave no partial file.
TEST(BundleTreeCopyTest, AWriteFailureEndsTheBackupWithItsIoError) {
  ov::test::TempDir dir;
  constexpr off_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    off_t size;
    std::vector<Island> islands;  // past the file-size limit: the data, or only the length
  };
  // The dense file writes past the limit; the sparse one only needs its length set past it.
  const std::vector<Case> cases{{"dense", 3 * kMiB, {{0, static_cast<std::size_t>(3 * kMiB)}}},
                                {"sparse", 8 * kMiB, {{0, 4096}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = dir.path() / c.name;
    // Written before the limit is lowered, so creating the source is unaffected.
    write_sparse(root / "big", c.size, c.islands, 0644);

    // Writes past 1 MiB fail with EFBIG, as a full or failing disk fails them.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(kMiB);
    // SIGXFSZ would otherwise end the process when a write passes the limit; ignoring it makes the
    // write fail with EFBIG. It is set before the limit and restored after it.
    auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
    auto r = backup_existing_directory(root, dir.path() / "backups", kNow);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(r.ok());
    // The message carries the operating system's text and number for EFBIG.
    EXPECT_EQ(r.error().display(), "I/O error: File too large (os error 27)");
    // The backup folder is named after setup-ui and the clock even though the source folder is
    // named after the case.
    const auto backup = dir.path() / "backups" / ("setup-ui-" + std::to_string(kNow) + "-backup");
    EXPECT_FALSE(stdfs::exists(backup / "big"));  // the failed file is not left half-written
    // Cleared so the next case's backup starts from an empty backups folder.
    stdfs::remove_all(dir.path() / "backups");
  }
}

}  // namespace
}  // namespace ov::updates

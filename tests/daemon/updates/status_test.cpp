/*
 * Checks how update status records are built, filled with fixed content, and stored.
 * build_update_status runs against an Appliance fixture whose install paths sit in a temp
 * directory: bash scripts there print versions, and files or folders mark what is installed. Each
 * component's current version, availability and integrity label is compared against a table. The
 * fixed unconfigured and failed records are checked for wording, trust label, truncation and
 * redaction. save_update_status is checked for exact pretty JSON, file mode, a round trip through
 * load_update_status, and leaving the old file intact when writing fails.
 */
#include "daemon/updates/status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/updates/update_test_files.hpp"
#include "support/temp_dir.hpp"

namespace ov::updates {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace test_files;

// Carries one warning so the tests can see trust warnings placed ahead of component warnings.
const ManifestTrust kUnsignedTrust{"unsigned", "Unsigned update manifest was loaded because no trust key is configured.",
                                   {"unsigned warning"}, std::nullopt};
const ManifestTrust kVerifiedTrust{"verified", "Verified signed update manifest with key k1.", {}, "k1"};

// Defaults to a present sha256 and no artifact URL; only the integrity tests change them.
UpdateManifestComponent component(std::string name, std::string latest, std::optional<std::string> sha256 = "ab",
                                  std::optional<std::string> url = std::nullopt) {
  UpdateManifestComponent c;
  c.component = std::move(name);
  c.latest_version = std::move(latest);
  c.sha256 = std::move(sha256);
  c.artifact_url = std::move(url);
  return c;
}

// An appliance laid out in a temp directory: programs are bash scripts, bundles are folders.
struct Appliance {
  ov::test::TempDir dir;
  UpdateInstallPaths paths;
  // Left at its defaults except where a test sets its runtime artifact version.
  health::RuntimeHealthSnapshot snapshot;

  // Paths are given by position: the daemon, local API and BLE programs, the discovery helper, the
  // setup UI folder, its web server config file, and the unit directory. Nothing is created until
  // a test writes it.
  Appliance() {
    const auto& d = dir.path();
    paths = {d / "bin/ov-daemon",        d / "bin/ov-local-api", d / "bin/ov-ble",
             d / "sbin/configure_local_discovery.sh",          d / "www/setup-ui",
             d / "nginx/sites-available/setup-ui.conf",       d / "systemd"};
  }

  // The source, the checked time of 42 and the one-second deadline for version runs are fixed, so
  // only the components and the trust vary.
  UpdateStatus build(const std::vector<UpdateManifestComponent>& components,
                     const ManifestTrust& trust = kUnsignedTrust) const {
    return build_update_status("/srv/manifest.json", 42, components, trust, snapshot, paths, std::chrono::seconds(1));
  }

  // Throws through at() if the status has no components.
  const UpdateComponentStatus& only(const UpdateStatus& status) const { return status.components.at(0); }
};

TEST(UpdateStatusBuildTest, FindsInstalledVersionsByFamily) {
  Appliance a;
  const auto& d = a.dir.path();
  // The first non-blank output line, trimmed, is the current version. Blank lines before it and
  // lines after it are ignored.
  write_script(a.paths.daemon_binary, "echo; echo '  ov-daemon 1.9.3  '; echo second");
  // Output on stderr alone still counts as the version.
  write_script(a.paths.local_api_binary, "echo 'ov-local-api 2.0.0' >&2");  // stderr only
  // A nonzero exit discards the printed version, so the BLE family has no current version.
  write_script(a.paths.ble_binary, "echo 'ov-ble 1.0.0'; exit 3");           // fails
  // A successful run with no output reports the text ok.
  write_script(a.paths.local_discovery_helper, "exit 0");                    // silent: "ok"
  // The setup UI version is read from this JSON file in its folder, not from a program.
  write_file(a.paths.setup_ui_root / "yelt-artifact.json", "{\"component\":\"setup-ui\",\"version\":\"3.1.0\"}");
  write_file(a.paths.setup_ui_nginx_config, "server {}");
  // This metadata cannot be read as expected, so that component has no current version. It still
  // counts as available because its config file exists.
  write_file(d / "nginx/sites-available/yelt-ostrel-setup-ui-nginx-config.json", "{\"version\": 7}");  // malformed
  // This is the positional array form, and its second slot gives the units' version, 4.0.
  write_file(a.paths.systemd_unit_dir / "yelt-ostrel-managed-units.json",
             "[\"device-service-units\", \"4.0\", null]");
  // This family reads its version from the health snapshot instead of running a program.
  a.snapshot.runtime_artifacts.ostrel_version = "Ostrel Agent 0.9.0";

  const struct {
    const char* name;
    const char* latest;
    std::optional<std::string> current;
    bool available;
  } cases[] = {
      {"ov-daemon", "1.10.0", "ov-daemon 1.9.3", true},
      {"yelt-ostrel-daemon.service", "1.9.3", "ov-daemon 1.9.3", false},
      {"ov-local-api", "2.0.1", "ov-local-api 2.0.0", true},
      {"yelt-ostrel-ble", "9.0.0", std::nullopt, false},
      {"configure-local-discovery", "1.0", "ok", false},
      {"ostrel-agent", "0.10", "Ostrel Agent 0.9.0", true},
      {"setup-ui", "3.1", "3.1.0", false},
      {"yelt-ostrel-setup-ui-nginx-config", "1.0", std::nullopt, true},
      {"device-service-units", "4.0.1", "4.0", true},
      {"OV-DAEMON", "99", std::nullopt, false},
      {" ov-daemon", "99", std::nullopt, false},
  };
  // Names are matched exactly: the service unit names map to their program's family, while a
  // different case or a leading space matches no family and gives no version and no update. With a
  // version known, availability follows version_is_newer, so 3.1 is not newer than 3.1.0.
  for (const auto& c : cases) {
    auto status = a.build({component(c.name, c.latest)});
    const auto& line = a.only(status);
    EXPECT_EQ(line.current_version, c.current) << c.name;
    EXPECT_EQ(line.available, c.available) << c.name;
    EXPECT_EQ(line.latest_version, c.latest) << c.name;
  }
}

TEST(UpdateStatusBuildTest, WithoutAVersionAvailabilityFollowsWhatIsInstalled) {
  Appliance a;
  const auto& units = a.paths.systemd_unit_dir;
  const struct {
    const char* name;
    std::function<void()> install;
    bool available;
  } cases[] = {
      // The daemon always has a version: "0.1.0" when its program cannot say.
      {"ov-daemon", [] {}, true},
      {"ov-local-api", [] {}, false},
      {"local-discovery-helper", [] {}, false},
      {"local-discovery-helper", [&] { write_script(a.paths.local_discovery_helper, "exit 1"); }, true},
      {"ostrel-agent", [] {}, false},
      {"setup-ui", [] {}, false},
      {"setup-ui", [&] { std::filesystem::create_directories(a.paths.setup_ui_root); }, true},
      {"setup-ui-nginx-config", [] {}, false},
      {"setup-ui-nginx-config", [&] { write_file(a.paths.setup_ui_nginx_config, ""); }, true},
      {"device-service-units",
       [&] {
         // Two of the three unit files are not enough; the BLE unit written in the next case
         // completes the set.
         write_file(units / "yelt-ostrel-daemon.service", "");
         write_file(units / "yelt-ostrel-local-api.service", "");
       },
       false},
      {"device-service-units", [&] { write_file(units / "yelt-ostrel-ble.service", ""); }, true},
      {"something-else", [] {}, false},
  };
  // Cases share one appliance and run in order, so files written by an install step stay for every
  // later case. With no readable version, a component is available only if it is installed: the
  // helper script, the setup UI folder, the config file, or the full unit set. Unknown names are
  // never available.
  for (const auto& c : cases) {
    c.install();
    auto status = a.build({component(c.name, "0.2.0")});
    EXPECT_EQ(a.only(status).available, c.available) << c.name;
  }
  // The daemon's fallback of 0.1.0 is not newer than 0.1.0, so no update is offered.
  auto daemon = a.build({component("ov-daemon", "0.1.0")});
  EXPECT_EQ(a.only(daemon).current_version, "0.1.0");
  EXPECT_FALSE(a.only(daemon).available);
}

TEST(UpdateStatusBuildTest, AVersionRunThatNeverEndsIsKilledAtTheDeadline) {
  Appliance a;
  // The program leaves a grandchild holding its output open, then hangs itself.
  write_script(a.paths.daemon_binary, "sleep 300 & echo 'ov-daemon 5.0.0'; sleep 300");
  // The subshell keeps the output open the same way, and with nothing printed the local API has no
  // version.
  write_script(a.paths.local_api_binary, "(sleep 300) & sleep 300");
  auto status = a.build({component("ov-daemon", "1.0.0"), component("ov-local-api", "1.0.0")});
  EXPECT_EQ(status.components[0].current_version, "0.1.0");
  EXPECT_TRUE(status.components[0].available);
  EXPECT_EQ(status.components[1].current_version, std::nullopt);
}

TEST(UpdateStatusBuildTest, IntegrityAndWarningsFollowTheDigestAndTheTrust) {
  Appliance a;
  const struct {
    const char* name;
    std::optional<std::string> sha256;
    const ManifestTrust* trust;
    const char* integrity;
  } cases[] = {
      {"ov-ble", std::nullopt, &kVerifiedTrust, "missing"},
      {"ov-ble", "   ", &kVerifiedTrust, "missing"},
      {"ov-ble", "ab", &kVerifiedTrust, "sha256+signed-manifest+artifact-provenance"},
      {"setup-ui", "ab", &kUnsignedTrust, "sha256+artifact-provenance"},
      {"other", "ab", &kVerifiedTrust, "sha256+signed-manifest"},
      {"other", "ab", &kUnsignedTrust, "sha256"},
  };
  // Blank digests count as missing. signed-manifest is added only at trust level verified, and
  // artifact-provenance only for the ov-ble and setup-ui names.
  for (const auto& c : cases) {
    auto status = a.build({component(c.name, "1", c.sha256)}, *c.trust);
    EXPECT_EQ(a.only(status).integrity, c.integrity) << c.name << " " << c.sha256.value_or("none");
  }
  ManifestTrust unverified = kUnsignedTrust;
  unverified.level = "signature-unverified";
  // signature-unverified does not earn signed-manifest.
  EXPECT_EQ(a.only(a.build({component("ov-ble", "1")}, unverified)).integrity, "sha256+artifact-provenance");

  // Trust warnings first, then one per component with an address but no digest.
  auto status = a.build({component("a", "1", " ", "https://x/a"), component("b", "1", std::nullopt, " "),
                         component("c", "1", std::nullopt, std::nullopt), component("d", "1", std::nullopt, "x")});
  // Only components with a nonblank URL and a blank or absent digest get a warning. Component a
  // has a URL and a blank digest, b's URL is blank, c has no URL, and d has one.
  EXPECT_THAT(status.warnings, ElementsAre("unsigned warning",
                                           "Update manifest component 'a' is missing sha256 integrity metadata.",
                                           "Update manifest component 'd' is missing sha256 integrity metadata."));
  // The URL is kept verbatim, even when it is blank.
  EXPECT_EQ(status.components[1].artifact_url, " ");
}

TEST(UpdateStatusBuildTest, StatusAndSummaryCountTheAvailableComponents) {
  Appliance a;
  // Writing a file inside the setup UI folder creates the folder, so setup-ui counts as installed.
  write_file(a.paths.setup_ui_root / "keep", "");
  write_file(a.paths.setup_ui_nginx_config, "");
  const struct {
    std::vector<UpdateManifestComponent> components;
    const char* status;
    const char* count_text;
  } cases[] = {
      {{}, "current", "No newer versions were advertised by the current update manifest."},
      {{component("setup-ui", "1"), component("other", "1")},
       "update-available",
       "1 component update is available from the current update manifest."},
      {{component("setup-ui", "1"), component("setup-ui-nginx-config", "1")},
       "update-available",
       "2 component updates are available from the current update manifest."},
  };
  for (const auto& c : cases) {
    auto status = a.build(c.components, kVerifiedTrust);
    EXPECT_EQ(status.status, c.status);
    // The summary is the trust summary, a space, then a count sentence that is singular for one
    // update and plural otherwise. The component named other has no version and is not installed,
    // so it is never counted.
    EXPECT_EQ(status.summary, "Verified signed update manifest with key k1. " + std::string(c.count_text));
    EXPECT_EQ(status.version, 1);
    EXPECT_EQ(status.checked_at_unix, 42u);
    EXPECT_EQ(status.manifest_source, "/srv/manifest.json");
    EXPECT_EQ(status.manifest_trust, "verified");
    EXPECT_EQ(status.signing_key_id, "k1");
    EXPECT_EQ(status.trust_summary, kVerifiedTrust.summary);
    EXPECT_EQ(status.note, std::nullopt);
    EXPECT_EQ(status.components.size(), c.components.size());
  }
}

TEST(UpdateStatusFixedRecordsTest, UnconfiguredAndFailed) {
  auto unconfigured = unconfigured_update_status(7);
  // Compact JSON keeps the declared field order and writes absent optionals as null.
  EXPECT_EQ(json::to_compact(unconfigured),
            "{\"version\":1,\"checked_at_unix\":7,\"manifest_source\":null,\"status\":\"unconfigured\","
            "\"summary\":\"Update metadata is unavailable because no manifest source is configured.\","
            "\"manifest_trust\":\"unknown\",\"signing_key_id\":null,\"trust_summary\":null,\"components\":[],"
            "\"warnings\":[],\"note\":\"Set YELT_OSTREL_UPDATE_MANIFEST_SOURCE to an HTTPS URL or local JSON "
            "file.\"}");

  const struct {
    ManifestLoadError error;
    std::string text;
    // The error's own trust level, or error when it carries none.
    const char* trust;
  } cases[] = {
      {{"update manifest signature verification failed: bad", "rejected"},
       "update manifest signature verification failed: bad",
       "rejected"},
      {{"failed to fetch update manifest from https://x: timed out", std::nullopt},
       "failed to fetch update manifest from https://x: timed out",
       "error"},
      {{std::string(250, 'e'), "unsigned"}, std::string(200, 'e') + "...", "unsigned"},
      {{"failed to read update manifest from /srv/token.json: gone", std::nullopt}, "<redacted>", "error"},
      // Cut first, then redacted: the word past character 200 no longer counts.
      {{std::string(200, 'x') + " secret", std::nullopt}, std::string(200, 'x') + "...", "error"},
  };
  // Messages over 200 characters are cut to 200 and followed by ..., and the message naming the
  // token file is replaced whole by <redacted>. The summary, the trust summary and the single
  // warning all hold that same text.
  for (const auto& c : cases) {
    auto status = failed_update_status("/srv/m.json", 9, c.error, "The note.");
    EXPECT_EQ(status.status, "error");
    EXPECT_EQ(status.summary, c.text);
    EXPECT_EQ(status.trust_summary, c.text);
    EXPECT_THAT(status.warnings, ElementsAre(c.text));
    EXPECT_EQ(status.manifest_trust, c.trust);
    EXPECT_EQ(status.manifest_source, "/srv/m.json");
    EXPECT_EQ(status.signing_key_id, std::nullopt);
    EXPECT_TRUE(status.components.empty());
    EXPECT_EQ(status.note, "The note.");
    EXPECT_EQ(status.checked_at_unix, 9u);
  }
}

TEST(UpdateStatusSaveTest, WritesPrettyJsonAtomicallyWithMode0640) {
  ov::test::TempDir dir;
  const auto path = dir.path() / "runtime" / "update-status.json";
  UpdateStatus status = unconfigured_update_status(7);
  UpdateComponentStatus line;
  line.component = "ov-daemon";
  line.current_version = "ov-daemon 0.1.0";
  line.latest_version = "0.2.0";
  line.available = true;
  line.integrity = "sha256";
  status.components = {line};
  ASSERT_TRUE(save_update_status(path, status));
  // Two-space indentation in declared field order, with no newline after the closing brace.
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"version\": 1,\n"
            "  \"checked_at_unix\": 7,\n"
            "  \"manifest_source\": null,\n"
            "  \"status\": \"unconfigured\",\n"
            "  \"summary\": \"Update metadata is unavailable because no manifest source is configured.\",\n"
            "  \"manifest_trust\": \"unknown\",\n"
            "  \"signing_key_id\": null,\n"
            "  \"trust_summary\": null,\n"
            "  \"components\": [\n"
            "    {\n"
            "      \"component\": \"ov-daemon\",\n"
            "      \"current_version\": \"ov-daemon 0.1.0\",\n"
            "      \"latest_version\": \"0.2.0\",\n"
            "      \"available\": true,\n"
            "      \"artifact_url\": null,\n"
            "      \"integrity\": \"sha256\",\n"
            "      \"notes\": null\n"
            "    }\n"
            "  ],\n"
            "  \"warnings\": [],\n"
            "  \"note\": \"Set YELT_OSTREL_UPDATE_MANIFEST_SOURCE to an HTTPS URL or local JSON file.\"\n"
            "}");
  // Mode 0640 gives the owner read and write, the group read, and others nothing.
  EXPECT_EQ(file_mode(path), 0640u);
  auto loaded = load_update_status(path);
  ASSERT_TRUE(loaded);
  // Loading the file back gives an equal record, so every field survives the round trip.
  EXPECT_EQ(loaded.value(), status);

  // A save that cannot write its temporary file leaves the old status whole.
  const std::string old = read_file(path);
  // A non-empty directory sits at the temporary file's path, so the save cannot create that file.
  std::filesystem::create_directories(dir.path() / "runtime" / "update-status.json.tmp" / "blocker");
  auto failed = save_update_status(path, unconfigured_update_status(8));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().display(), HasSubstr("I/O error"));
  EXPECT_EQ(read_file(path), old);
}

}  // namespace
}  // namespace ov::updates

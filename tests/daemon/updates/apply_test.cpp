/*
 * Tests of the update apply run on an ApplyRig appliance. A test offers artifacts through the
 * rig's local manifest and calls apply_available_updates. It then checks the returned state and
 * summary, the program files and their modes, the saved update status, the last history entry, and
 * the calls logged by the fake systemctl and systemd-run. A failed apply comes back as an ok
 * result whose state is failed, while a status write error comes back as an error result. Further
 * groups test the staging, backup and restore helpers, the single delayed daemon restart handoff
 * and the outcome texts; the rig's clock is fixed at kNow, which appears in backup, staged and
 * handoff names.
 */
#include "daemon/updates/apply.hpp"

#include <csignal>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/updates/handoff.hpp"
#include "daemon/updates/apply_rig.hpp"
#include "support/process_watch.hpp"
#include "support/tar_archive.hpp"

namespace ov::updates {
namespace {

namespace stdfs = std::filesystem;
using namespace test_files;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- outcomes ----

TEST(UpdateApplyOutcomeTest, BlankSourceIsUnconfigured) {
  // A source of only blanks counts as no manifest. The run still returns ok, with state failed, a
  // status of unconfigured, and a history entry whose note copies the status note.
  ApplyRig rig;
  rig.in.update_manifest_source = " \t ";
  auto r = rig.run();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (UpdateApplyOutcome{"failed", "Cannot apply updates on kitchen-pi without a configured manifest."}));
  EXPECT_EQ(rig.status().status, "unconfigured");
  const auto entry = rig.last_entry();
  EXPECT_EQ(entry.action, "apply-updates");
  EXPECT_EQ(entry.state, "unconfigured");
  EXPECT_EQ(entry.note, rig.status().note);
}

// The manifest has the fields of a signed envelope, but the trust key path names no file, so trust
// is rejected before any component is looked at. The result is one warning, an empty target list
// and a summary built from the status summary.
TEST(UpdateApplyOutcomeTest, RejectedManifestFailsBeforeAnyInstall) {
  ApplyRig rig;
  write_file(rig.dir.path() / "manifest.json", "{\"payload\":\"e30=\",\"signature\":\"AAAA\",\"algorithm\":\"ed25519\"}");
  rig.in.update_trust_public_key_path = (rig.dir.path() / "missing-key.pem").string();
  auto r = apply_available_updates(rig.in);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->state, "failed");
  EXPECT_EQ(r->summary.rfind("Apply updates failed on kitchen-pi: ", 0), 0u) << r->summary;
  const auto status = rig.status();
  EXPECT_EQ(status.manifest_trust, "rejected");
  EXPECT_EQ(status.warnings.size(), 1u);
  EXPECT_EQ(status.note, "The last apply-updates attempt failed before any install step ran.");
  EXPECT_EQ(r->summary, "Apply updates failed on kitchen-pi: " + status.summary);
  const auto entry = rig.last_entry();
  EXPECT_EQ(entry.state, "failed");
  EXPECT_EQ(entry.manifest_trust, "rejected");
  EXPECT_TRUE(entry.target_components.empty());
}

// Neither manifest file exists, so both runs fail while fetching it and record trust error. The
// first path's name holds "token", and its message comes back as <redacted>. The second path's
// 220-character name makes a long message, cut to 200 characters plus "...", 203 in all; the
// status summary holds the same cut text.
TEST(UpdateApplyOutcomeTest, ManifestErrorsAreCutAndRedacted) {
  ApplyRig rig;
  rig.in.update_manifest_source = (rig.dir.path() / "token-manifest.json").string();
  auto redacted = apply_available_updates(rig.in);
  ASSERT_TRUE(redacted.ok());
  EXPECT_EQ(redacted->summary, "Apply updates failed on kitchen-pi: <redacted>");
  EXPECT_EQ(rig.status().manifest_trust, "error");

  rig.in.update_manifest_source = (rig.dir.path() / std::string(220, 'm')).string();
  auto cut = apply_available_updates(rig.in);
  ASSERT_TRUE(cut.ok());
  const std::string m = cut->summary.substr(std::string("Apply updates failed on kitchen-pi: ").size());
  EXPECT_EQ(m.size(), 203u);
  EXPECT_EQ(m.substr(200), "...");
  EXPECT_EQ(rig.status().summary, m);
}

// An offer at the installed version is not newer, so the run succeeds as a no-op without calling
// systemctl or creating the backups directory.
TEST(UpdateApplyOutcomeTest, NothingNewerIsANoOp) {
  ApplyRig rig;
  rig.offer("ov-local-api", "1.0.0", program_text("ov-local-api 1.0.0"));
  auto r = rig.run();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (UpdateApplyOutcome{"succeeded", "No updates are currently available for kitchen-pi."}));
  EXPECT_EQ(rig.last_entry().state, "no-op");
  EXPECT_TRUE(rig.systemctl.calls().empty());
  EXPECT_FALSE(stdfs::exists(rig.backups()));
}

// The old program is copied to <component>-<now>-backup, the new one is installed, and the
// component's unit is reset, restarted and checked once. No handoff is scheduled for this
// component.
TEST(UpdateApplyOutcomeTest, OneProgramApplied) {
  ApplyRig rig;
  rig.offer("ov-local-api", "1.1.0", program_text("ov-local-api 1.1.0"));
  auto r = rig.run();
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, (UpdateApplyOutcome{"succeeded", "Applied 1 update on kitchen-pi."}));
  EXPECT_EQ(read_file(rig.in.paths.local_api_binary), program_text("ov-local-api 1.1.0"));
  EXPECT_EQ(file_mode(rig.in.paths.local_api_binary), 0755u);
  const auto backup = rig.backups() / "ov-local-api-1700000000-backup";
  EXPECT_EQ(read_file(backup), program_text("ov-local-api 1.0.0"));
  // The backup keeps mode 0755, like the installed program.
  EXPECT_EQ(file_mode(backup), 0755u);
  EXPECT_THAT(rig.systemctl.calls(),
              ElementsAre("reset-failed yelt-ostrel-local-api.service", "restart yelt-ostrel-local-api.service",
                          "is-active yelt-ostrel-local-api.service"));
  EXPECT_TRUE(rig.systemd_run.calls().empty());
  // Nothing is left beside the program.
  std::vector<std::string> bin;
  // The staged file was renamed into place, so only the three program files remain.
  for (const auto& e : stdfs::directory_iterator(rig.in.paths.local_api_binary.parent_path())) {
    bin.push_back(e.path().filename().string());
  }
  std::sort(bin.begin(), bin.end());
  EXPECT_THAT(bin, ElementsAre("ov-ble", "ov-daemon", "ov-local-api"));

  // The status is rebuilt after the apply: it reads current, with the full --version line as the
  // current version.
  const auto status = rig.status();
  EXPECT_EQ(status.status, "current");
  EXPECT_EQ(status.summary, "No newer versions were advertised by the current update manifest.");
  EXPECT_EQ(status.note, "Applied 1 supported update on kitchen-pi.");
  EXPECT_EQ(rig.line(status, "ov-local-api").current_version, "ov-local-api 1.1.0");
  EXPECT_FALSE(rig.line(status, "ov-local-api").available);
  const auto entry = rig.last_entry();
  // The history entry's summary equals the returned one, and rollback_performed stays false.
  EXPECT_EQ(entry.state, "succeeded");
  EXPECT_EQ(entry.summary, r->summary);
  EXPECT_THAT(entry.applied_components, ElementsAre("ov-local-api"));
  EXPECT_FALSE(entry.rollback_performed);
}

// The ov-ble entry offered twice is applied twice and counted, giving 3 updates. Targets and
// applied components keep manifest order, duplicate included.
TEST(UpdateApplyOutcomeTest, TwoAppliedAndANameListedTwiceRunsTwice) {
  ApplyRig rig;
  rig.offer("configure_local_discovery.sh", "2.0.0", program_text("configure-local-discovery 2.0.0"));
  rig.offer("ov-ble", "1.5.0", program_text("ov-ble 1.5.0"));
  rig.offer("ov-ble", "1.5.0", program_text("ov-ble 1.5.0"));
  auto r = rig.run();
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->summary, "Applied 3 updates on kitchen-pi.");
  const auto entry = rig.last_entry();
  EXPECT_THAT(entry.target_components, ElementsAre("configure_local_discovery.sh", "ov-ble", "ov-ble"));
  EXPECT_THAT(entry.applied_components, ElementsAre("configure_local_discovery.sh", "ov-ble", "ov-ble"));
  EXPECT_EQ(read_file(rig.in.paths.local_discovery_helper), program_text("configure-local-discovery 2.0.0"));
  EXPECT_EQ(rig.status().note, "Applied 3 supported updates on kitchen-pi.");
}

// ov-local-api applies. ov-ble passes its staged check but reports 0.0.1 once renamed into place,
// so it is restored and the run stops before ov-daemon. The first update stays applied, yet the
// saved status is the one from before the apply, so ov-local-api still shows as available.
TEST(UpdateApplyOutcomeTest, FailureAfterOneKeepsTheFirstAndSavesThePreApplyStatus) {
  ApplyRig rig;
  rig.offer("ov-local-api", "1.1.0", program_text("ov-local-api 1.1.0"));
  rig.offer("ov-ble", "1.5.0", program_changing_once_installed("ov-ble 1.5.0", "ov-ble 0.0.1"));
  rig.offer("ov-daemon", "2.0.0", program_text("ov-daemon 2.0.0"));
  auto r = rig.run();
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->state, "failed");
  EXPECT_EQ(r->summary, "Apply updates failed on kitchen-pi: updated binary " + rig.in.paths.ble_binary.string() +
                            " reported version 'ov-ble 0.0.1' but the manifest expected '1.5.0'; restored previous "
                            "binary from backup");
  EXPECT_EQ(read_file(rig.in.paths.local_api_binary), program_text("ov-local-api 1.1.0"));
  EXPECT_EQ(read_file(rig.in.paths.ble_binary), program_text("ov-ble 1.0.0"));
  EXPECT_EQ(read_file(rig.in.paths.daemon_binary), program_text("ov-daemon 1.0.0"));
  const auto status = rig.status();
  EXPECT_EQ(status.status, "update-available");
  EXPECT_TRUE(rig.line(status, "ov-local-api").available);  // the pre-apply status
  const auto entry = rig.last_entry();
  EXPECT_EQ(entry.state, "failed");
  EXPECT_THAT(entry.target_components, ElementsAre("ov-local-api", "ov-ble", "ov-daemon"));
  EXPECT_THAT(entry.applied_components, ElementsAre("ov-local-api"));
  EXPECT_TRUE(entry.rollback_performed);
  EXPECT_EQ(entry.note, "Update apply stopped while processing 'ov-ble'.");
  // The daemon was never reached, so no handoff was scheduled.
  EXPECT_TRUE(rig.systemd_run.calls().empty());
}

// A directory sits where the status file belongs, so writing the status fails. With no manifest
// source that write comes first; its I/O error is returned as the result, and no history file is
// made.
TEST(UpdateApplyOutcomeTest, AStatusWriteErrorIsTheErrorAndNoHistoryIsWritten) {
  ApplyRig rig;
  stdfs::create_directories(rig.in.update_status_path);  // a directory where the file belongs
  rig.in.update_manifest_source = std::nullopt;
  auto r = rig.run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display().rfind("I/O error: ", 0), 0u);
  EXPECT_FALSE(stdfs::exists(update_history_path(rig.in.update_status_path)));
}

// ---- common checks ----

TEST(UpdateApplyCheckTest, CommonChecksInOrder) {
  // Checks run in this order: artifact URL present and not blank, sha256 present, agent runtime
  // installed, then the fetch and the digest comparison. The no-sha and no-runtime cases point at
  // a file that does not exist, so their messages show those checks come before any fetch. No case
  // rolls back or touches ov-ble.
  struct Case {
    const char* name;
    std::string component_json;
    std::string failure;
  };
  const std::vector<Case> cases{
      {"no url", R"({"component":"ov-ble","latestVersion":"2.0.0","sha256":"ab"})",
       "update manifest component 'ov-ble' is missing an artifact_url"},
      {"blank url", R"({"component":"ov-ble","latestVersion":"2.0.0","artifactUrl":"  ","sha256":"ab"})",
       "update manifest component 'ov-ble' is missing an artifact_url"},
      {"no sha before any fetch", R"({"component":"ov-ble","latestVersion":"2.0.0","artifactUrl":"/nonexistent/x"})",
       "update manifest component 'ov-ble' is missing sha256 integrity metadata"},
      {"no runtime before any fetch",
       R"({"component":"ostrel-agent","latestVersion":"2.0.0","artifactUrl":"/nonexistent/x","sha256":"ab"})",
       "managed Ostrel runtime binary is unavailable; rerun provisioning before apply-updates"},
      {"sha mismatch", R"({"component":"ov-ble","latestVersion":"2.0.0","artifactUrl":"ARTIFACT","sha256":"00"})",
       "update artifact sha256 mismatch: expected 00, got "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyRig rig;
    // The snapshot names a runtime version, but no runtime program is installed, which is the
    // setup the no-runtime case needs.
    rig.in.snapshot.runtime_artifacts.ostrel_version = "Ostrel Agent 1.0.0";
    const auto artifact = rig.dir.path() / "artifact.bin";
    write_file(artifact, program_text("ov-ble 2.0.0"));
    std::string json = c.component_json;
    // 8 is the length of ARTIFACT, so the whole word gives way to the written artifact's path, and
    // the mismatch case fetches a real file.
    if (auto at = json.find("ARTIFACT"); at != std::string::npos) json.replace(at, 8, artifact.string());
    rig.offer_raw(json);
    auto r = rig.run();
    ASSERT_TRUE(r.ok());
    // Prefix match, because the mismatch message ends with the actual digest.
    EXPECT_EQ(r->summary.rfind("Apply updates failed on kitchen-pi: " + c.failure, 0), 0u) << r->summary;
    EXPECT_FALSE(rig.last_entry().rollback_performed);
    EXPECT_EQ(read_file(rig.in.paths.ble_binary), program_text("ov-ble 1.0.0"));
  }
}

// Two runtime programs exist. The one under venv/bin is replaced and install_dir/ostrel is left
// alone, so the venv path is the earlier candidate. The agent's restart goes to the gateway unit,
// as the second call after reset-failed.
TEST(UpdateApplyCheckTest, AgentRuntimeUsesTheFirstExistingCandidateAndTheGatewayUnit) {
  ApplyRig rig;
  const auto install_dir = rig.in.setup_root / "runtime" / "ostrel" / "ostrel-agent";
  const auto second = install_dir / "venv" / "bin" / "ostrel";
  ApplyRig::install(second, "Ostrel Agent 1.0.0");
  ApplyRig::install(install_dir / "ostrel", "Ostrel Agent 1.0.0");
  // With the snapshot at 1.0.0, the offered 1.2.0 is newer.
  rig.in.snapshot.runtime_artifacts.ostrel_version = "1.0.0";
  rig.offer("ostrel-agent", "1.2.0", program_text("Ostrel Agent 1.2.0"));
  auto r = rig.run();
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->summary, "Applied 1 update on kitchen-pi.");
  EXPECT_EQ(read_file(second), program_text("Ostrel Agent 1.2.0"));
  EXPECT_EQ(read_file(install_dir / "ostrel"), program_text("Ostrel Agent 1.0.0"));
  EXPECT_EQ(rig.systemctl.calls().at(1), "restart yelt-ostrel-gateway.service");
  // The post-apply status takes the new runtime version from the applied list.
  EXPECT_EQ(rig.line(rig.status(), "ostrel-agent").current_version, "Ostrel Agent 1.2.0");
}

// ---- program rollbacks ----

TEST(UpdateApplyRollbackTest, EachProgramFamilySaysWhatWasRestored) {
  // Each case fails one component and checks the rollback text of its family; the yelt-ostrel-*
  // names reach the same programs as their ov-* forms. With restart_fails, is-active reports
  // failed for the local-api and gateway units, so the rollback's own restart fails too. Otherwise
  // the installed program reports x.9.9 against the expected 3.0.0. Afterwards all five programs
  // hold their 1.0.0 text and mode 0755.
  struct Case {
    std::string name;
    std::string prefix;
    bool restart_fails;  // else the installed program reports the wrong version
    std::string text;    // what follows the failure's own text
  };
  const std::vector<Case> cases{
      {"ov-local-api", "ov-local-api ", true,
       "; restored previous binary but failed to restart yelt-ostrel-local-api.service during rollback: "},
      {"yelt-ostrel-ble", "ov-ble ", false, "; restored previous binary from backup"},
      {"yelt-ostrel-daemon", "ov-daemon ", false, "; restored previous runtime daemon binary from backup"},
      {"local-discovery-helper", "configure-local-discovery ", false,
       "; restored previous local discovery helper from backup"},
      {"yelt-ostrel-gateway", "Ostrel Agent ", false, "; restored previous managed Ostrel runtime from backup"},
      {"ostrel-agent", "Ostrel Agent ", true,
       "; restored previous managed Ostrel runtime but failed to restart yelt-ostrel-gateway.service during "
       "rollback: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyRig rig;
    // The runtime sits at yet another candidate location, under .local/bin.
    const auto runtime = rig.in.setup_root / "runtime" / "ostrel" / ".local" / "bin" / "ostrel";
    ApplyRig::install(runtime, "Ostrel Agent 1.0.0");
    rig.in.snapshot.runtime_artifacts.ostrel_version = "1.0.0";
    if (c.restart_fails) {
      for (const char* unit : {"yelt-ostrel-local-api.service", "yelt-ostrel-gateway.service"}) {
        rig.systemctl.on("is-active", unit, "echo failed; exit 3");
      }
      rig.offer(c.name, "3.0.0", program_text(c.prefix + "3.0.0"));
    } else {
      rig.offer(c.name, "3.0.0", program_changing_once_installed(c.prefix + "3.0.0", c.prefix + "2.9.9"));
    }
    auto r = rig.run();
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->state, "failed");
    EXPECT_THAT(r->summary, HasSubstr(c.text));
    EXPECT_TRUE(rig.last_entry().rollback_performed);
    for (const auto& [path, line] : std::vector<std::pair<stdfs::path, std::string>>{
             {rig.in.paths.daemon_binary, "ov-daemon 1.0.0"},
             {rig.in.paths.local_api_binary, "ov-local-api 1.0.0"},
             {rig.in.paths.ble_binary, "ov-ble 1.0.0"},
             {rig.in.paths.local_discovery_helper, "configure-local-discovery 1.0.0"},
             {runtime, "Ostrel Agent 1.0.0"}}) {
      EXPECT_EQ(read_file(path), program_text(line)) << path;
      EXPECT_EQ(file_mode(path), 0755u) << path;
    }
    // A failed daemon update schedules no handoff.
    EXPECT_TRUE(rig.systemd_run.calls().empty());
  }
}

// An artifact that names itself ov-local-api fails ov-ble's identity check, and its staged file is
// deleted. When the daemon program is missing, the offer still counts as newer, and the staged
// file is written but never installed. That file stays, and nothing is rolled back.
TEST(UpdateApplyRollbackTest, ProvenanceFailureDeletesTheStagedFileAMissingTargetLeavesIt) {
  ApplyRig rig;
  rig.offer("ov-ble", "2.0.0", program_text("ov-local-api 2.0.0"));
  auto r = rig.run();
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(r->summary, HasSubstr("reported unexpected identity 'ov-local-api 2.0.0'"));
  EXPECT_FALSE(stdfs::exists(rig.dir.path() / "bin" / "ov-ble.yelt-update-1700000000"));

  // A missing daemon program still counts as its fallback version, so it is offered.
  ApplyRig missing;
  stdfs::remove(missing.in.paths.daemon_binary);
  missing.offer("ov-daemon", "2.0.0", program_text("ov-daemon 2.0.0"));
  auto m = missing.run();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->summary, "Apply updates failed on kitchen-pi: cannot update ov-daemon because " +
                            missing.in.paths.daemon_binary.string() + " does not exist");
  const auto staged = missing.dir.path() / "bin" / "ov-daemon.yelt-update-1700000000";
  EXPECT_EQ(read_file(staged), program_text("ov-daemon 2.0.0"));
  EXPECT_TRUE(missing.systemd_run.calls().empty());
  EXPECT_FALSE(missing.last_entry().rollback_performed);
}

// ---- program files ----

TEST(UpdateProgramFilesTest, StagedNames) {
  // The staged name is the target's stem plus .yelt-update-<n>, in the target's directory, which
  // is created when missing. The last extension is dropped; a name with a leading dot and no other
  // dot keeps all of it, since std::filesystem takes it as the stem. Staged files get mode 0755.
  ov::test::TempDir dir;
  const auto& d = dir.path();
  const std::vector<std::pair<stdfs::path, stdfs::path>> cases{
      {d / "sbin/configure_local_discovery.sh", d / "sbin/configure_local_discovery.yelt-update-7"},
      {d / "bin/ov-daemon", d / "bin/ov-daemon.yelt-update-7"},
      {d / "new/dir/tool.v2.bin", d / "new/dir/tool.v2.yelt-update-7"},
      {d / ".hidden", d / ".hidden.yelt-update-7"},
  };
  for (const auto& [target, expected] : cases) {
    auto staged = stage_update_artifact(target, "bytes", 7);
    ASSERT_TRUE(staged.ok()) << staged.error().display();
    EXPECT_EQ(*staged, expected);
    EXPECT_EQ(read_file(expected), "bytes");
    EXPECT_EQ(file_mode(expected), 0755u);
  }
  // An empty path and the root have no usable parent, so both are refused with the same message
  // form.
  for (const stdfs::path& bad : {stdfs::path(""), stdfs::path("/")}) {
    auto r = stage_update_artifact(bad, "bytes", 7);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "cannot update " + bad.string() + " because it has no parent directory");
  }
}

// The backup is named <label>-<n>-backup, with the label's slash turned into a dash. The backups
// directory is created, and the copy gets mode 0755 whatever the source's mode. A missing source
// and a directory give the same does-not-exist error.
TEST(UpdateProgramFilesTest, BackupLabelsAndModes) {
  ov::test::TempDir dir;
  write_file(dir.path() / "unit.service", "unit");
  ::chmod((dir.path() / "unit.service").c_str(), 0600);
  auto b = backup_existing_file(dir.path() / "unit.service", dir.path() / "a" / "backups", "vendor/ov-ble", 9);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, dir.path() / "a" / "backups" / "vendor-ov-ble-9-backup");
  EXPECT_EQ(read_file(*b), "unit");
  EXPECT_EQ(file_mode(*b), 0755u);
  stdfs::create_directories(dir.path() / "adir");
  for (const auto& source : {dir.path() / "none", dir.path() / "adir"}) {
    auto r = backup_existing_file(source, dir.path() / "backups", "ov-ble", 9);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "cannot update ov-ble because " + source.string() + " does not exist");
  }
}

// A file much larger than the copy's buffer, mostly hole: its backup and its restore hold
// the same bytes and take no more disk than the source.
TEST(UpdateProgramFilesTest, BackupAndRestoreOfASparseFileKeepItsBytesAndHoles) {
  test::TempDir dir;
  // 32 << 20 is 32 MiB. The file gets a header, then a seek to 7 bytes before the end and the
  // tail, leaving a hole in between.
  constexpr off_t kSize = 32 << 20;
  const auto source = dir.path() / "ov-ble";
  const std::string head = "#!/bin/sh\necho ov-ble 1.0.0\n";
  const std::string tail = "the end";
  {
    std::ofstream out(source, std::ios::binary);
    out << head;
    out.seekp(kSize - static_cast<off_t>(tail.size()));
    out << tail;
  }
  // If the source takes half its size or more on disk, the file system filled the hole, and the
  // test could not tell sparse copies from full ones.
  if (allocated_bytes(source) >= kSize / 2) GTEST_SKIP() << "the file system under " << dir.path() << " keeps no holes";
  const std::string bytes = read_file(source);
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(kSize));

  auto backup = backup_existing_file(source, dir.path() / "backups", "ov-ble", 9);
  ASSERT_TRUE(backup.ok()) << backup.error().display();
  const auto target = dir.path() / "restored";
  write_file(target, "older");
  ASSERT_TRUE(restore_backup_file(*backup, target).ok());
  for (const auto& copy : {*backup, target}) {
    EXPECT_TRUE(read_file(copy) == bytes) << copy;
    EXPECT_EQ(file_mode(copy), 0755u) << copy;
    // A full copy would take about 32 MiB, so only one more MiB than the source is allowed.
    EXPECT_LE(allocated_bytes(copy), allocated_bytes(source) + (1 << 20)) << copy;
  }
}

// Linux refuses to open a running executable for writing, so the restore has to succeed while the
// target runs. Afterwards the directory holds only the backup and the target, so nothing temporary
// is left.
TEST(UpdateProgramFilesTest, RestoreOverARunningProgram) {
  ov::test::TempDir dir;
  const auto target = dir.path() / "ov-ble";
  stdfs::copy_file("/bin/sleep", target);
  ::chmod(target.c_str(), 0700);
  write_file(dir.path() / "backup", program_text("ov-ble 1.0.0"));
  // The child execs the copied sleep; _exit(127) ends it if the exec fails.
  pid_t child = ::fork();
  if (child == 0) {
    ::execl(target.c_str(), "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The restore must meet the program running: wait for the exec.
  const bool running = ov::test::process_runs(child, target);
  auto r = restore_backup_file(dir.path() / "backup", target);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child is killed and reaped before any ASSERT, since a failed ASSERT returns early and
  // would leave it running.
  ASSERT_TRUE(running);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(read_file(target), program_text("ov-ble 1.0.0"));
  EXPECT_EQ(file_mode(target), 0755u);
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAre("backup", "ov-ble"));
}

// ---- the one restart per run ----

TEST(UpdateApplyPendingRestartTest, DaemonThenLocalApiSchedulesOneHandoffAfterTheLastRestart) {
  // The daemon is installed first but not restarted during the run. After ov-local-api's restart,
  // one systemd-run call schedules the handoff, using the arguments service_update_handoff_args
  // builds from the daemon path, systemctl, the daemon backup and kNow. The four sequence lines
  // are local-api's reset-failed, restart and is-active, then systemd-run.
  ApplyRig rig;
  rig.offer("ov-daemon", "2.0.0", program_text("ov-daemon 2.0.0"));
  rig.offer("ov-local-api", "1.1.0", program_text("ov-local-api 1.1.0"));
  auto r = rig.run();
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, (UpdateApplyOutcome{"succeeded", "Applied 2 updates on kitchen-pi; runtime daemon restart handoff scheduled."}));
  const auto backup = rig.backups() / "ov-daemon-1700000000-backup";
  ASSERT_EQ(rig.systemd_run.calls().size(), 1u);
  EXPECT_EQ(rig.systemd_run.calls()[0],
            service_update_handoff_args(rig.in.paths.daemon_binary, rig.systemctl.program(), backup, kNow));
  const auto seq = rig.sequence_lines();
  ASSERT_EQ(seq.size(), 4u);
  EXPECT_EQ(seq[2], "systemctl is-active yelt-ostrel-local-api.service");
  EXPECT_EQ(seq[3].rfind("systemd-run --unit yelt-ostrel-update-handoff-yelt-ostrel-daemon-1700000000", 0), 0u);
  const auto status = rig.status();
  EXPECT_EQ(status.note, "Applied 2 supported updates on kitchen-pi; a delayed runtime daemon restart handoff is scheduled.");
  EXPECT_EQ(rig.line(status, "ov-daemon").current_version, "ov-daemon 2.0.0");
  EXPECT_FALSE(rig.line(status, "ov-daemon").available);
}

// Scheduling fails, so the daemon is restored while ov-local-api stays applied. The note names the
// daemon even though it was offered first, because its failure surfaces when scheduling after the
// last restart. The saved status is the pre-apply one.
TEST(UpdateApplyPendingRestartTest, SchedulingFailureRestoresTheDaemonAndFailsTheRun) {
  ApplyRig rig;
  rig.systemd_run.fail("Failed to start transient timer unit: Unit already exists.");
  rig.offer("yelt-ostrel-daemon", "2.0.0", program_text("ov-daemon 2.0.0"));
  rig.offer("ov-local-api", "1.1.0", program_text("ov-local-api 1.1.0"));
  auto r = rig.run();
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, (UpdateApplyOutcome{"failed", "Apply updates failed on kitchen-pi: Failed to start transient timer unit: "
                                              "Unit already exists.; restored previous runtime daemon binary from backup"}));
  EXPECT_EQ(read_file(rig.in.paths.daemon_binary), program_text("ov-daemon 1.0.0"));
  EXPECT_EQ(read_file(rig.in.paths.local_api_binary), program_text("ov-local-api 1.1.0"));
  const auto entry = rig.last_entry();
  EXPECT_THAT(entry.applied_components, ElementsAre("ov-local-api"));
  EXPECT_EQ(entry.note, "Update apply stopped while processing 'yelt-ostrel-daemon'.");
  EXPECT_TRUE(entry.rollback_performed);
  EXPECT_TRUE(rig.line(rig.status(), "yelt-ostrel-daemon").available);
}

// ov-ble fails its identity check, yet the daemon installed before it still gets its restart
// scheduled. That call fails too, its text is appended, and the daemon is restored, leaving
// nothing applied.
TEST(UpdateApplyPendingRestartTest, AFailedRunStillSchedulesTheRestartAndAppendsItsRollback) {
  ApplyRig rig;
  rig.systemd_run.fail("Access denied");
  rig.offer("ov-daemon", "2.0.0", program_text("ov-daemon 2.0.0"));
  rig.offer("ov-ble", "1.5.0", program_text("ov-local-api 1.5.0"));
  auto r = rig.run();
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(r->summary, HasSubstr("reported unexpected identity 'ov-local-api 1.5.0'"));
  EXPECT_THAT(r->summary, ::testing::EndsWith("; Access denied; restored previous runtime daemon binary from backup"));
  EXPECT_EQ(rig.systemd_run.calls().size(), 1u);
  EXPECT_EQ(read_file(rig.in.paths.daemon_binary), program_text("ov-daemon 1.0.0"));
  EXPECT_TRUE(rig.last_entry().applied_components.empty());
  EXPECT_EQ(rig.last_entry().note, "Update apply stopped while processing 'ov-ble'.");
}

// A device-service-units bundle: a metadata file naming the component and version, and three unit
// files under systemd/.
std::string units_bundle(const std::string& version) {
  return ov::test::make_tar({ov::test::tar_file("yelt-artifact.json",
                                        "{\"component\":\"device-service-units\",\"version\":\"" + version + "\"}"),
                         ov::test::tar_file("systemd/yelt-ostrel-daemon.service", "new daemon unit"),
                         ov::test::tar_file("systemd/yelt-ostrel-local-api.service", "new local-api unit"),
                         ov::test::tar_file("systemd/yelt-ostrel-ble.service", "new ble unit")},
                        true);
}

// Old unit files and a managed-units record at 1.0.0, so the bundle's 2.0.0 is newer.
void install_old_units(const ApplyRig& rig) {
  for (const char* unit : {"yelt-ostrel-daemon.service", "yelt-ostrel-local-api.service", "yelt-ostrel-ble.service"}) {
    write_file(rig.in.paths.systemd_unit_dir / unit, std::string("old ") + unit);
  }
  write_file(rig.in.paths.systemd_unit_dir / "yelt-ostrel-managed-units.json",
             "{\"component\":\"device-service-units\",\"version\":\"1.0.0\"}");
}

TEST(UpdateApplyPendingRestartTest, UnitsAloneUseTheDelayedRestart) {
  ApplyRig rig;
  install_old_units(rig);
  rig.offer("device-service-units", "2.0.0", units_bundle("2.0.0"));
  auto r = rig.run();
  ASSERT_TRUE(r.ok()) << r.error().display();
  // Calls the scheduler directly against the same fakes to learn whether it succeeds in this
  // build. The probe adds its own systemd-run call after the run's.
  const CommandResult probe = schedule_delayed_daemon_restart_handoff(rig.systemd_run.program(), rig.systemctl.program());
  if (!probe.success) {
    // A build without the delayed restart: its failure rolls the units back.
    EXPECT_EQ(r->summary, "Apply updates failed on kitchen-pi: " + probe.text +
                              "; restored previous managed service units from backup");
    // The rollback brought the old daemon unit back.
    EXPECT_EQ(read_file(rig.in.paths.systemd_unit_dir / "yelt-ostrel-daemon.service"), "old yelt-ostrel-daemon.service");
    EXPECT_EQ(rig.last_entry().note, "Update apply stopped while processing 'device-service-units'.");
    return;
  }
  // On success, the run's systemd-run call has nine arguments ending in the daemon unit. The
  // third-last sequence line, just before the run's and the probe's systemd-run, shows that the
  // unit restarts finish first.
  EXPECT_EQ(*r, (UpdateApplyOutcome{"succeeded", "Applied 1 update on kitchen-pi."}));
  const auto calls = rig.systemd_run.calls();
  ASSERT_EQ(calls.size(), 2u);  // the run's, then the probe's
  EXPECT_EQ(calls[0].size(), 9u);
  EXPECT_EQ(calls[0].back(), "yelt-ostrel-daemon.service");
  EXPECT_EQ(rig.sequence_lines().at(rig.sequence_lines().size() - 3), "systemctl is-active yelt-ostrel-ble.service");
  EXPECT_EQ(read_file(rig.in.paths.systemd_unit_dir / "yelt-ostrel-daemon.service"), "new daemon unit");
}

// Scheduling fails, so both the daemon binary and the unit bundle are restored, with the daemon's
// restore text first. The single call has sixteen arguments, and the note names ov-daemon, the
// last component processed.
TEST(UpdateApplyPendingRestartTest, DaemonAndUnitsRollBackTogetherWhenTheHandoffCannotBeScheduled) {
  ApplyRig rig;
  install_old_units(rig);
  rig.systemd_run.fail("No such bus");
  rig.offer("device-service-units", "2.0.0", units_bundle("2.0.0"));
  rig.offer("ov-daemon", "2.0.0", program_text("ov-daemon 2.0.0"));
  auto r = rig.run();
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->summary,
            "Apply updates failed on kitchen-pi: No such bus; restored previous runtime daemon binary from backup; "
            "restored previous managed service units from backup");
  ASSERT_EQ(rig.systemd_run.calls().size(), 1u);
  EXPECT_EQ(rig.systemd_run.calls()[0].size(), 16u);
  EXPECT_EQ(read_file(rig.in.paths.daemon_binary), program_text("ov-daemon 1.0.0"));
  EXPECT_EQ(read_file(rig.in.paths.systemd_unit_dir / "yelt-ostrel-ble.service"), "old yelt-ostrel-ble.service");
  EXPECT_EQ(read_file(rig.in.paths.systemd_unit_dir / "yelt-ostrel-managed-units.json"),
            "{\"component\":\"device-service-units\",\"version\":\"1.0.0\"}");
  EXPECT_TRUE(rig.last_entry().applied_components.empty());
  EXPECT_EQ(rig.last_entry().note, "Update apply stopped while processing 'ov-daemon'.");
}

// ---- texts of the success and unsupported outcomes ----

TEST(UpdateApplyTextsTest, SuccessTexts) {
  // The count picks "update" or "updates". Unsupported names are joined by a comma and space, and
  // the summary then says "supported". The daemon flag adds the handoff clause, joined to the
  // unsupported clause by "and".
  struct Case {
    std::size_t n;
    std::vector<std::string> unsupported;
    bool daemon;
    std::string note;
    std::string summary;
  };
  const std::vector<Case> cases{
      {1, {}, false, "Applied 1 supported update on pi.", "Applied 1 update on pi."},
      {2, {}, true, "Applied 2 supported updates on pi; a delayed runtime daemon restart handoff is scheduled.",
       "Applied 2 updates on pi; runtime daemon restart handoff scheduled."},
      {1, {"x", "y"}, false, "Applied 1 supported update on pi; unsupported advertised components remain: x, y.",
       "Applied 1 supported update on pi; skipped unsupported components: x, y."},
      {3, {"x"}, true,
       "Applied 3 supported updates on pi; a delayed runtime daemon restart handoff is scheduled and unsupported "
       "advertised components remain: x.",
       "Applied 3 supported updates on pi; runtime daemon restart handoff scheduled and unsupported components were "
       "skipped: x."},
  };
  for (const auto& c : cases) {
    auto t = update_apply_success_texts(c.n, "pi", c.unsupported, c.daemon);
    EXPECT_EQ(t.note, c.note);
    EXPECT_EQ(t.summary, c.summary);
  }
}

// Drives finish_update_apply_run with hand-built runs. With only unsupported targets, the run
// fails, the saved status equals the pre-apply one, and the history records the note and the
// unsupported names. One applied plus one unsupported succeeds, and the skipped name appears in
// both summary and note.
TEST(UpdateApplyTextsTest, UnsupportedComponentsThroughTheOutcomeBuilder) {
  ApplyRig rig;
  const UpdateStatus pre = unconfigured_update_status(kNow);
  LoadedUpdateManifest loaded;
  loaded.trust = {"unsigned", "unsigned", {}, std::nullopt};

  UpdateApplyRun only_unsupported;
  only_unsupported.targets = {"mystery", "other"};
  only_unsupported.unsupported = {"mystery", "other"};
  auto r = finish_update_apply_run(rig.in, "/m.json", loaded, pre, only_unsupported);
  ASSERT_TRUE(r.ok());
  const std::string t = "Available updates are currently unsupported by the daemon apply path: mystery, other.";
  EXPECT_EQ(*r, (UpdateApplyOutcome{"failed", "Apply updates failed on kitchen-pi: " + t}));
  EXPECT_EQ(rig.status(), pre);
  EXPECT_EQ(rig.last_entry().note, t);
  EXPECT_THAT(rig.last_entry().unsupported_components, ElementsAre("mystery", "other"));

  UpdateApplyRun mixed;
  mixed.targets = {"ov-ble", "mystery"};
  mixed.applied = {{"ov-ble", "ov-ble 2.0.0"}};
  mixed.unsupported = {"mystery"};
  auto m = finish_update_apply_run(rig.in, "/m.json", loaded, pre, mixed);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, (UpdateApplyOutcome{"succeeded",
                                    "Applied 1 supported update on kitchen-pi; skipped unsupported components: mystery."}));
  EXPECT_EQ(rig.status().note, "Applied 1 supported update on kitchen-pi; unsupported advertised components remain: mystery.");
}

}  // namespace
}  // namespace ov::updates

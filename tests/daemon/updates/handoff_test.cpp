/*
 * Tests the update handoff routines against fake systemctl and systemd-run programs that record
 * each call as text. The service update handoff restarts a unit and checks it with is-active. If
 * the unit does not come up, it copies the backup binary over the target and restarts again; the
 * fixture keeps a new and an old program on disk and scripts is-active to pick the outcome. The
 * runtime cleanup handoff removes setup state, runtime files, the gateway unit file and the CLI,
 * then starts the daemon, taking the unit and CLI paths from environment variables. The other
 * tests pin the exact argument lists built for systemd-run and check that the runner's text and
 * status come back unchanged.
 */
#include "daemon/updates/handoff.hpp"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/fs.hpp"
#include "support/fake_systemctl.hpp"
#include "support/fake_systemd_run.hpp"
#include "support/process_watch.hpp"
#include "support/temp_dir.hpp"

namespace ov::updates {
namespace {

namespace stdfs = std::filesystem;
// Unit name for every service-update test; the runtime cleanup tests expect this same name for the
// daemon unit they start.
const std::string kUnit = "yelt-ostrel-daemon.service";

// Creates missing parent directories first, so a test can write nested paths under the temp dir in
// one call; binary mode writes the bytes exactly as given.
void write(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
std::string slurp(const stdfs::path& p) { return fs::read_file(p).value(); }
// Returns the permission and special bits only, e.g. a regular file with st_mode 0100755 yields
// 0755. The stat result is not checked, so a failed stat leaves st zeroed and returns 0.
unsigned mode_of(const stdfs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class ServiceUpdateHandoffTest : public ::testing::Test {
 protected:
  // dir is declared before fake, so the temp directory exists when fake is built inside it. Each
  // test starts with the new program at the target, mode 0700, and the old one in the backup, so a
  // restore shows in both content and mode.
  ServiceUpdateHandoffTest() : fake(dir.path()) {
    write(target, "new program");
    write(backup, "old program");
    ::chmod(target.c_str(), 0700);
  }
  // The unit comes up only while the target holds the old program.
  void unit_needs_old_program(const std::string& why_not) {
    // The snippet greps the target on every is-active call: before a restore it prints why_not,
    // after the backup is copied back it prints active, so one fake models a unit that fails on
    // the new binary and recovers on the old.
    fake.on("is-active", kUnit,
            "if grep -q 'old program' '" + target.string() + "'; then echo active; else echo " + why_not + "; fi; exit 0");
  }
  ov::test::TempDir dir;
  ov::test::FakeSystemctl fake;
  stdfs::path target = dir.path() / "bin" / "ov-daemon";
  // The backup lives in a separate directory, so the listing of the target's directory in a later
  // test sees only files the restore left there.
  stdfs::path backup = dir.path() / "update-backups" / "ov-daemon.bak";
};

TEST_F(ServiceUpdateHandoffTest, NewProgramComesUp) {
  // No script is set, and the test expects only the three calls below, so a successful first
  // restart leaves the new program in place.
  ASSERT_TRUE(complete_service_update_handoff(fake.program(), kUnit, target, backup).ok());
  EXPECT_EQ(slurp(target), "new program");
  // reset-failed comes before restart, and is-active is the one check of the outcome.
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"reset-failed " + kUnit, "restart " + kUnit, "is-active " + kUnit}));
}

TEST_F(ServiceUpdateHandoffTest, FailedUnitGetsTheBackupBackAndRestarts) {
  unit_needs_old_program("failed");
  auto r = complete_service_update_handoff(fake.program(), kUnit, target, backup);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(slurp(target), "old program");
  // The target was 0700 before the handoff, so 0755 here shows the restore sets the mode rather
  // than keeping the old one.
  EXPECT_EQ(mode_of(target), 0755u);
  // Six calls is twice the three the success path makes.
  EXPECT_EQ(fake.calls().size(), 6u);
  // Every entry left in the bin directory must be the target itself, so the restore leaves no
  // temporary file beside it.
  for (const auto& e : stdfs::directory_iterator(target.parent_path())) EXPECT_EQ(e.path(), target);
}

TEST_F(ServiceUpdateHandoffTest, RestoresOverARunningProgram) {
  // Writing into an executing program fails (ETXTBSY); the restore must replace it instead.
  stdfs::copy_file("/bin/sleep", target, stdfs::copy_options::overwrite_existing);
  ::chmod(target.c_str(), 0755);
  // The child execs the copied sleep from the target path, making the target a running program
  // during the handoff; _exit(127) runs only if execl fails.
  pid_t child = ::fork();
  if (child == 0) {
    ::execl(target.c_str(), "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The restore must meet the program running: wait for the exec.
  const bool running = ov::test::process_runs(child, target);
  // activating, like failed, counts as a unit that did not come up: the test expects the backup to
  // be restored.
  unit_needs_old_program("activating");
  auto r = complete_service_update_handoff(fake.program(), kUnit, target, backup);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // running is asserted only after the child is killed and reaped, so a failing assertion never
  // leaves the 30-second sleep behind.
  ASSERT_TRUE(running);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(slurp(target), "old program");
}

TEST_F(ServiceUpdateHandoffTest, BothRestartsFail) {
  // Every restart exits 1 with this stderr text, so both the first restart and the one after
  // rollback fail.
  fake.on("restart", kUnit, "echo 'Job for " + kUnit + " failed.' >&2; exit 1");
  auto r = complete_service_update_handoff(fake.program(), kUnit, target, backup);
  ASSERT_FALSE(r.ok());
  const std::string e = "Job for " + kUnit + " failed.";
  // The error joins the first restart's stderr and the rollback restart's stderr around a fixed
  // sentence naming the unit.
  EXPECT_EQ(r.error().display(), e + "; restored previous binary but failed to restart " + kUnit + " during rollback: " + e);
  EXPECT_TRUE(r.error().is_message());
  // The backup stays restored even though the restart after it failed.
  EXPECT_EQ(slurp(target), "old program");
}

TEST_F(ServiceUpdateHandoffTest, MissingBackupIsAnIoErrorAndLeavesTheTarget) {
  // is-active always reports failed, so a rollback is needed, but the backup is removed first.
  fake.on("is-active", kUnit, "echo failed; exit 0");
  stdfs::remove(backup);
  auto r = complete_service_update_handoff(fake.program(), kUnit, target, backup);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 returns 0 only when display() starts with the prefix.
  EXPECT_EQ(r.error().display().rfind("I/O error: ", 0), 0u) << r.error().display();
  EXPECT_EQ(slurp(target), "new program");
  // Three calls: the first reset-failed, restart and is-active; with no backup, systemctl is not
  // called again.
  EXPECT_EQ(fake.calls().size(), 3u);
}

TEST(ServiceUpdateHandoffScheduleTest, SixteenArgumentsWithPathsAsText) {
  // The path holds a byte that is not valid text; arguments are built as text, so the expected
  // target and program arguments show that byte converted.
  const stdfs::path daemon = std::string("/opt/b\xffin/ov-daemon");
  // 1700000000 becomes the unit name suffix; the daemon path appears twice, once as the program
  // systemd-run starts after 3s and once as the handoff target.
  EXPECT_EQ(service_update_handoff_args(daemon, "/usr/bin/systemctl", "/var/backups/ov-daemon-7-backup", 1700000000),
            (std::vector<std::string>{"--unit", "yelt-ostrel-update-handoff-yelt-ostrel-daemon-1700000000", "--collect",
                                      "--service-type=oneshot", "--on-active", "3s", "/opt/b\xef\xbf\xbdin/ov-daemon",
                                      "--service-update-handoff", "--systemctl-bin", "/usr/bin/systemctl",
                                      "--service-update-handoff-unit", "yelt-ostrel-daemon.service",
                                      "--service-update-handoff-target", "/opt/b\xef\xbf\xbdin/ov-daemon",
                                      "--service-update-handoff-backup", "/var/backups/ov-daemon-7-backup"}));
}

TEST(ServiceUpdateHandoffScheduleTest, ReturnsTheRunnersTextUnchanged) {
  ov::test::TempDir dir;
  ov::test::FakeSystemdRun run(dir.path());
  auto ok = schedule_service_update_handoff(run.program(), "/d/ov-daemon", "systemctl", "/b/x", 5);
  EXPECT_TRUE(ok.success);
  // The fake runner prints this timer line, and the result text is that output verbatim.
  EXPECT_EQ(ok.text, "Running timer as unit: yelt-ostrel-update-handoff-yelt-ostrel-daemon-5.timer");
  ASSERT_EQ(run.calls().size(), 1u);
  // One call with the same sixteen arguments the previous test pins.
  EXPECT_EQ(run.calls()[0].size(), 16u);

  // After fail(), the runner prints the message and exits 1; the result is expected to equal
  // exactly the false/message/false value given.
  run.fail("Failed to start transient timer unit: Access denied", 1);
  EXPECT_EQ(schedule_service_update_handoff(run.program(), "/d/ov-daemon", "systemctl", "/b/x", 5),
            (CommandResult{false, "Failed to start transient timer unit: Access denied", false}));
  // A runner that does not exist gives a failed result whose text starts with unable to run and
  // the path, not an exception.
  auto missing = schedule_service_update_handoff((dir.path() / "none").string(), "/d/ov-daemon", "systemctl", "/b/x", 5);
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.text.rfind("unable to run " + (dir.path() / "none").string() + ": ", 0), 0u) << missing.text;
}

class RuntimeCleanupHandoffTest : public ::testing::Test {
 protected:
  // Both variables point into the temp dir so the cleanup only touches test files; the destructor
  // unsets them so later tests see neither.
  RuntimeCleanupHandoffTest() : fake(dir.path()) {
    ::setenv("YELT_OSTREL_GATEWAY_SERVICE_UNIT_PATH", unit_file.c_str(), 1);
    ::setenv("YELT_OSTREL_CLI_BIN_PATH", cli.c_str(), 1);
  }
  ~RuntimeCleanupHandoffTest() override {
    ::unsetenv("YELT_OSTREL_GATEWAY_SERVICE_UNIT_PATH");
    ::unsetenv("YELT_OSTREL_CLI_BIN_PATH");
  }
  DResult<void> run() {
    // The history and status file paths sit under runtime; tests vary only the files on disk and
    // the fake's scripts.
    return complete_runtime_cleanup_handoff(fake.program(), runtime / "health-history.json",
                                            runtime / "update-status.json", setup);
  }
  ov::test::TempDir dir;
  ov::test::FakeSystemctl fake;
  stdfs::path setup = dir.path() / "setup";
  stdfs::path runtime = dir.path() / "runtime";
  stdfs::path unit_file = dir.path() / "systemd" / "yelt-ostrel-gateway.service";
  stdfs::path cli = dir.path() / "bin" / "ostrel";
};

TEST_F(RuntimeCleanupHandoffTest, RemovesTheRuntimeAndStateThenStartsTheDaemon) {
  write(setup / "phase3" / "install-plan.json", "{}");
  write(setup / "runtime" / "ostrel" / "config" / "install-receipt.json", "{}");
  write(setup / "staged-config.json", "{}");
  write(unit_file, "[Unit]");
  write(cli, "#!/bin/sh");
  // cloud-outbox.json is written too, and the checks below expect it to survive the cleanup.
  for (const char* f : {"health-history.json", "update-status.json", "update-history.json", "cloud-outbox.json"}) {
    write(runtime / f, "{}");
  }
  ASSERT_TRUE(run().ok());
  EXPECT_FALSE(stdfs::exists(setup / "phase3"));
  EXPECT_FALSE(stdfs::exists(setup / "runtime" / "ostrel"));
  EXPECT_TRUE(stdfs::exists(setup / "runtime"));
  EXPECT_TRUE(stdfs::exists(setup / "staged-config.json"));
  EXPECT_FALSE(stdfs::exists(unit_file));
  EXPECT_FALSE(stdfs::exists(cli));
  EXPECT_FALSE(stdfs::exists(runtime / "health-history.json"));
  EXPECT_FALSE(stdfs::exists(runtime / "update-status.json"));
  EXPECT_FALSE(stdfs::exists(runtime / "update-history.json"));
  EXPECT_TRUE(stdfs::exists(runtime / "cloud-outbox.json"));
  const std::string g = "yelt-ostrel-gateway.service", d = "yelt-ostrel-daemon.service";
  // The gateway is stopped, reset and disabled, then daemon-reload runs, and only then is the
  // daemon stopped, reset and started.
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"stop " + g, "reset-failed " + g, "disable " + g, "daemon-reload",
                                                    "stop " + d, "reset-failed " + d, "start " + d}));
}

TEST_F(RuntimeCleanupHandoffTest, NothingToRemoveStillStartsTheDaemon) {
  // Stopping the gateway exits 5, and the unit path variable is set empty, yet the run still
  // succeeds and ends with the daemon start.
  fake.on("stop", "yelt-ostrel-gateway.service", "echo 'Unit not loaded.' >&2; exit 5");
  ::setenv("YELT_OSTREL_GATEWAY_SERVICE_UNIT_PATH", "", 1);
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(fake.calls().back(), "start yelt-ostrel-daemon.service");
}

TEST_F(RuntimeCleanupHandoffTest, FailedStartIsTheError) {
  fake.on("start", "yelt-ostrel-daemon.service", "echo 'start refused' >&2; exit 1");
  auto r = run();
  ASSERT_FALSE(r.ok());
  // The expected diagnostic wraps the start's stderr text in Message(...).
  EXPECT_EQ(r.error().diagnostic(), "Message(\"start refused\")");
}

TEST_F(RuntimeCleanupHandoffTest, RemovalErrorStopsBeforeTheStart) {
  // A non-empty directory where update-status.json is expected makes its removal fail.
  stdfs::create_directories(runtime / "update-status.json" / "x");  // a directory where a file is expected
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display().rfind("I/O error: ", 0), 0u) << r.error().display();
  // The last call is the daemon's reset-failed, so the removals come after the daemon is stopped
  // and reset, and the error prevents the start.
  EXPECT_EQ(fake.calls().back(), "reset-failed yelt-ostrel-daemon.service");
}

using Args = std::vector<std::string>;

TEST(DelayedHandoffScheduleTest, DaemonRestartUnitHasItsNineArguments) {
  EXPECT_EQ(delayed_daemon_restart_args("/opt/bin/systemctl", 1700000000),
            (Args{"--unit", "yelt-ostrel-daemon-restart-handoff-1700000000", "--collect", "--service-type=oneshot",
                  "--on-active", "3s", "/opt/bin/systemctl", "restart", "yelt-ostrel-daemon.service"}));
}

TEST(DelayedHandoffScheduleTest, CleanupUnitPassesTheSetVariablesOnAfterTheDelay) {
  RuntimeCleanupHandoffArgs in{"/bin/systemctl", "/usr/local/bin/ov-daemon", "/s/h.json", "/s/u.json", "/s/setup",
                               std::nullopt, std::nullopt};
  const Args head = {"--unit", "yelt-ostrel-runtime-cleanup-handoff-42", "--collect", "--service-type=oneshot",
                     "--on-active", "3s"};
  const Args tail = {"/usr/local/bin/ov-daemon", "--runtime-cleanup-handoff", "--systemctl-bin", "/bin/systemctl",
                     "--history-path", "/s/h.json", "--update-status-path", "/s/u.json", "--setup-root", "/s/setup"};
  auto joined = [&](Args middle) {
    Args all = head;
    all.insert(all.end(), middle.begin(), middle.end());
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  struct Case {
    std::optional<std::string> unit_env, cli_env;
    Args middle;
  };
  // An unset variable adds nothing; a set one, even empty, adds one --setenv argument, the unit
  // path before the CLI path, placed between the delay options and the program.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {}},
      {"/tmp/gw.service", std::nullopt, {"--setenv=YELT_OSTREL_GATEWAY_SERVICE_UNIT_PATH=/tmp/gw.service"}},
      {std::nullopt, "", {"--setenv=YELT_OSTREL_CLI_BIN_PATH="}},
      {"", "/opt/ostrel",
       {"--setenv=YELT_OSTREL_GATEWAY_SERVICE_UNIT_PATH=", "--setenv=YELT_OSTREL_CLI_BIN_PATH=/opt/ostrel"}},
  };
  for (const auto& c : cases) {
    in.gateway_unit_path_env = c.unit_env;
    in.cli_bin_path_env = c.cli_env;
    const Args got = runtime_cleanup_handoff_args(in, 42);
    EXPECT_EQ(got, joined(c.middle));
    // 16 is the fixed part: six scheduling options plus ten for the program and its flags.
    EXPECT_EQ(got.size(), 16u + c.middle.size());
  }
}

TEST(DelayedHandoffScheduleTest, SchedulingRunsSystemdRunAndReturnsItsTextUnchanged) {
  ov::test::TempDir dir;
  ov::test::FakeSystemdRun run(dir.path());
  auto ok = schedule_delayed_daemon_restart_handoff(run.program(), "/bin/systemctl");
  ASSERT_TRUE(ok.success) << ok.text;
  ASSERT_EQ(run.calls().size(), 1u);
  // calls()[0][1] is the value after --unit; its suffix is not fixed, so the expected text is
  // built from the recorded name.
  EXPECT_EQ(run.calls()[0][1].rfind("yelt-ostrel-daemon-restart-handoff-", 0), 0u);
  EXPECT_EQ(ok.text, "Running timer as unit: " + run.calls()[0][1] + ".timer");

  run.fail("Unit yelt-ostrel-daemon-restart-handoff-1 already exists.", 1);
  auto refused = schedule_delayed_daemon_restart_handoff(run.program(), "/bin/systemctl");
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.text, "Unit yelt-ostrel-daemon-restart-handoff-1 already exists.");

  // A runner that does not exist gives an unable to run message, as in the service update
  // scheduling test.
  auto missing = schedule_delayed_daemon_restart_handoff((dir.path() / "none").string(), "/bin/systemctl");
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.text.rfind("unable to run " + (dir.path() / "none").string() + ": ", 0), 0u) << missing.text;
}

TEST(DelayedHandoffScheduleTest, CleanupSchedulingReadsTheEnvironment) {
  ov::test::TempDir dir;
  ov::test::FakeSystemdRun run(dir.path());
  ::setenv("YELT_OSTREL_GATEWAY_SERVICE_UNIT_PATH", "/tmp/unit", 1);
  ::unsetenv("YELT_OSTREL_CLI_BIN_PATH");
  // The env fields of the input are empty; scheduling fills them from the process environment, so
  // the set unit path adds one --setenv and the unset CLI path none: 16 + 1 = 17.
  auto r = schedule_runtime_cleanup_handoff(run.program(), {"systemctl", "ov-daemon", "h", "u", "s", {}, {}});
  ::unsetenv("YELT_OSTREL_GATEWAY_SERVICE_UNIT_PATH");
  ASSERT_TRUE(r.success) << r.text;
  ASSERT_EQ(run.calls().size(), 1u);
  const Args got = run.calls()[0];
  ASSERT_EQ(got.size(), 17u);
  // Index 6 comes right after the six scheduling options, and index 7 is the program.
  EXPECT_EQ(got[6], "--setenv=YELT_OSTREL_GATEWAY_SERVICE_UNIT_PATH=/tmp/unit");
  EXPECT_EQ(got[7], "ov-daemon");
}

}  // namespace
}  // namespace ov::updates

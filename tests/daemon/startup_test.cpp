// Runs of the built ov-daemon program: start-up checks, mode choice, the error report on
// standard error, --version, one pass without a cloud, and the access key kept out of
// /proc/PID/cmdline.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ov {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The whole of standard error expected whenever only one of the cloud base URL and access key is
// usable. Tests compare it byte for byte, so the daemon must print nothing else before it exits.
constexpr const char* kHalfPair =
    "Error: yelt Cloud daemon sync requires both YELT_CLOUD_API_BASE_URL and YELT_CLOUD_API_PROTOTYPE_ACCESS_KEY\n";

// Fixture that gives each test a fresh temp directory with state/ and cwd/ below it, plus a shell
// script run as systemctl. Every path the daemon is told about points into that directory, so a
// test can check afterwards that nothing was written anywhere else.
class DaemonProgram : public ::testing::Test {
 protected:
  // Builds the layout before each test. The calls log is not created here: it appears only once
  // the script runs, so its absence proves that no systemctl call was made.
  void SetUp() override {
    state_ = dir_.path() / "state";
    cwd_ = dir_.path() / "cwd";
    fs::create_directories(state_);
    fs::create_directories(cwd_);
    systemctl_ = dir_.path() / "bin" / "systemctl";
    fs::create_directories(systemctl_.parent_path());
    // Each call appends its arguments, joined by single spaces, as one line; a call with an empty
    // unit name therefore logs as "restart " with a trailing space. is-active answers active and
    // is-enabled answers enabled; any other subcommand prints nothing and exits 0.
    std::ofstream(systemctl_) << "#!/bin/sh\necho \"$@\" >> '" << (state_ / "systemctl.calls").string()
                              << "'\ncase \"$1\" in is-active) echo active ;; is-enabled) echo enabled ;; esac\n";
    // The script needs its execute bit to run. owner_all sets rwx for the owner and, since
    // permissions() replaces the mode by default, clears the group and other bits.
    fs::permissions(systemctl_, fs::perms::owner_all);
  }

  // Every path the daemon may touch lies in the temp directory.
  Strings argv(const Strings& extra) const {
    // The daemon binary comes first, then path options, each under state_. The same script serves
    // as both systemctl and systemd-run, so transient-unit starts land in the same calls log.
    Strings a = {OV_DAEMON_BINARY,
                 "--state-path", (state_ / "bootstrap-state.json").string(),
                 "--history-path", (state_ / "runtime" / "health-history.json").string(),
                 "--update-status-path", (state_ / "runtime" / "update-status.json").string(),
                 "--cloud-state-path", (state_ / "runtime" / "cloud-bridge-state.json").string(),
                 "--cloud-outbox-path", (state_ / "runtime" / "cloud-outbox.json").string(),
                 "--setup-root", (state_ / "setup").string(),
                 "--systemctl-bin", systemctl_.string(),
                 "--systemd-run-bin", systemctl_.string(),
                 "--daemon-binary-path", (state_ / "bin" / "ov-daemon").string(),
                 "--local-api-binary-path", (state_ / "bin" / "ov-local-api").string(),
                 "--ble-binary-path", (state_ / "bin" / "ov-ble").string(),
                 "--local-discovery-helper-path", (state_ / "bin" / "discovery.sh").string(),
                 "--setup-ui-root", (state_ / "ui").string(),
                 "--setup-ui-nginx-config-path", (state_ / "nginx.conf").string()};
    // Test-specific options go last, so an option given at the end of extra is the last argument
    // of the whole command line; the missing-value handoff case relies on this.
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // Environment list for the child. PATH is fixed to system directories, and HOME and TMPDIR point
  // at cwd_, so any file written under them shows up in the check that cwd_ stays empty. The two
  // further variables place the CLI and the gateway unit file under state_.
  Strings env(const Strings& extra = {}) const {
    Strings e = {"PATH=/usr/bin:/bin", "HOME=" + cwd_.string(), "TMPDIR=" + cwd_.string(),
                 "YELT_OSTREL_CLI_BIN_PATH=" + (state_ / "bin" / "ostrel").string(),
                 "YELT_OSTREL_GATEWAY_SERVICE_UNIT_PATH=" + (state_ / "units" / "yelt-ostrel-gateway.service").string()};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  // Runs the program to completion with cwd_ as its working directory; tests read exit_code, out
  // and err from the result.
  ov::test::ProgramResult run(const Strings& extra, const Strings& env_extra = {}) const {
    return ov::test::run_program(argv(extra), env(env_extra), cwd_.string());
  }

  ov::test::TempDir dir_;
  fs::path state_;
  fs::path cwd_;
  fs::path systemctl_;
};

// Crosses five mode argument sets with four half-pairs, twenty runs in all. Each must fail with
// status 1, exactly kHalfPair and an empty standard output. The pair is therefore checked before
// any mode is chosen, even when the service-update handoff has all three of its values.
TEST_F(DaemonProgram, HalfGivenCloudPairStopsEveryMode) {
  const std::vector<Strings> modes = {
      {},
      {"--once"},
      {"--service-update-handoff"},
      {"--service-update-handoff", "--service-update-handoff-unit", "u", "--service-update-handoff-target", "t",
       "--service-update-handoff-backup", "b"},
      {"--runtime-cleanup-handoff"},
  };
  struct Half {
    Strings env;
    Strings args;
  };
  // The four half-pairs: a URL alone; a URL with a key of only spaces, which counts as no key; a
  // key option with no URL; and both variables set but a --cloud-api-base-url of blanks and
  // slashes. The expected error shows that this option replaces the variable's URL and is not
  // usable.
  const std::vector<Half> halves = {
      {{"YELT_CLOUD_API_BASE_URL=http://127.0.0.1:1"}, {}},
      {{"YELT_CLOUD_API_BASE_URL=http://127.0.0.1:1", "YELT_CLOUD_API_PROTOTYPE_ACCESS_KEY=  "}, {}},
      {{}, {"--cloud-prototype-access-key", "k"}},
      {{"YELT_CLOUD_API_BASE_URL=http://127.0.0.1:1", "YELT_CLOUD_API_PROTOTYPE_ACCESS_KEY=k"},
       {"--cloud-api-base-url", " // "}},
  };
  for (const auto& mode : modes) {
    for (const auto& half : halves) {
      // The half-pair's options come before the mode's, e.g. --cloud-prototype-access-key k
      // --once.
      Strings args = half.args;
      args.insert(args.end(), mode.begin(), mode.end());
      // Names the failing combination among the twenty runs.
      SCOPED_TRACE(::testing::PrintToString(args) + ::testing::PrintToString(half.env));
      auto r = run(args, half.env);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, kHalfPair);
      EXPECT_EQ(r.out, "");
    }
  }
}

// The three handoff values are looked for in the order unit, target, backup, and only the first
// missing one is reported. With target and backup present but no unit, the unit is still the one
// named.
TEST_F(DaemonProgram, HandoffValuesAreCheckedInOrder) {
  struct Case {
    Strings args;
    std::string err;
  };
  const Case cases[] = {
      {{"--service-update-handoff"}, "Error: missing --service-update-handoff-unit\n"},
      {{"--service-update-handoff", "--service-update-handoff-target", "t", "--service-update-handoff-backup", "b"},
       "Error: missing --service-update-handoff-unit\n"},
      {{"--service-update-handoff", "--service-update-handoff-unit", "u", "--service-update-handoff-backup", "b"},
       "Error: missing --service-update-handoff-target\n"},
      {{"--service-update-handoff", "--service-update-handoff-unit", "u", "--service-update-handoff-target", "t"},
       "Error: missing --service-update-handoff-backup\n"},
      // A value option given last has no value: the backup is missing.
      {{"--service-update-handoff", "--service-update-handoff-unit", "u", "--service-update-handoff-target", "t",
        "--service-update-handoff-backup"},
       "Error: missing --service-update-handoff-backup\n"},
      // The service-update handoff comes before the other modes.
      {{"--once", "--runtime-cleanup-handoff", "--service-update-handoff"},
       "Error: missing --service-update-handoff-unit\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");  // no mode ran: no one-pass or loop events
    // No systemctl call was made, so no handoff step ran before the argument check failed.
    EXPECT_FALSE(fs::exists(state_ / "systemctl.calls"));
  }
}

// With every value present, the handoff runs and wins over --once and --runtime-cleanup-handoff
// given before it. The unit value of two blanks reaches systemctl as an empty argument, and the
// empty target is accepted too. Since the script reports active, the run exits 0 and prints
// nothing.
TEST_F(DaemonProgram, ServiceUpdateHandoffRunsBeforeOtherModes) {
  // Blanks give an empty unit name, which is present: the handoff itself runs.
  auto r = run({"--once", "--runtime-cleanup-handoff", "--service-update-handoff", "--service-update-handoff-unit",
                "  ", "--service-update-handoff-target", "", "--service-update-handoff-backup", "b"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  std::ifstream calls(state_ / "systemctl.calls");
  std::string all((std::istreambuf_iterator<char>(calls)), {});
  EXPECT_EQ(all, "reset-failed \nrestart \nis-active \n");  // the unit name is empty
}

// The script is rewritten here without logging: restart always fails, with a message on stderr and
// exit 1, and is-active prints nothing. The expected error shows the handoff restarting, failing,
// copying the backup over the target, restarting again and failing again. Both failures end up on
// one cause line.
TEST_F(DaemonProgram, ServiceUpdateHandoffRestoresTheBackupAndReportsADoubleFailure) {
  // This systemctl never brings the unit up.
  std::ofstream(systemctl_) << "#!/bin/sh\ncase \"$1\" in restart) echo 'unit failed to start' >&2; exit 1 ;; esac\n";
  const fs::path target = state_ / "bin" / "ov-daemon";
  const fs::path backup = state_ / "update-backups" / "ov-daemon.previous";
  fs::create_directories(target.parent_path());
  fs::create_directories(backup.parent_path());
  std::ofstream(target) << "new";
  std::ofstream(backup) << "previous";
  auto r = run({"--service-update-handoff", "--service-update-handoff-unit", "yelt-ostrel-daemon.service",
                "--service-update-handoff-target", target.string(), "--service-update-handoff-backup",
                backup.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Error: failed to complete delayed service-update handoff\n\nCaused by:\n"
            "    unit failed to start; restored previous binary but failed to restart yelt-ostrel-daemon.service "
            "during rollback: unit failed to start\n");
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "previous");
  // Masking with perms::all keeps only the rwx bits. The restored target must be 0755 even though
  // the backup was written with the test's default mode.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0755));
}

// The cleanup handoff removes the gateway unit file named in the environment, setup/phase3 and the
// health history, then starts the daemon's unit. With --once given alongside it nothing is
// printed, so the one pass does not run.
TEST_F(DaemonProgram, RuntimeCleanupHandoffRunsBeforeOnePass) {
  const fs::path unit_file = state_ / "units" / "yelt-ostrel-gateway.service";
  fs::create_directories(unit_file.parent_path());
  std::ofstream(unit_file) << "[Unit]";
  fs::create_directories(state_ / "setup" / "phase3");
  fs::create_directories(state_ / "runtime");
  std::ofstream(state_ / "runtime" / "health-history.json") << "{}";
  auto r = run({"--runtime-cleanup-handoff", "--once"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(unit_file));
  EXPECT_FALSE(fs::exists(state_ / "setup" / "phase3"));
  EXPECT_FALSE(fs::exists(state_ / "runtime" / "health-history.json"));
  std::ifstream calls(state_ / "systemctl.calls");
  std::string all((std::istreambuf_iterator<char>(calls)), {});
  // Picks the last line: the search starts before the final newline and finds the newline ending
  // the line above. On a one-line log, rfind gives npos, and npos + 1 wraps to 0, so the whole log
  // is compared.
  EXPECT_EQ(all.substr(all.rfind('\n', all.size() - 2) + 1), "start yelt-ostrel-daemon.service\n");
}

// When an error has more than one cause, each cause is numbered from 0 below "Caused by:". The
// system's own text differs between machines, so it is captured once, and the back-references
// require the same text at every deeper level.
TEST_F(DaemonProgram, ChainedCausesAreNumbered) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    Strings args;
    std::string pattern;  // the whole of standard error
  };
  const Case cases[] = {
      {"a removal of the cleanup fails: the I/O error, then the system's text",
       [&] { fs::create_directories(state_ / "units" / "yelt-ostrel-gateway.service" / "inside"); },
       {"--runtime-cleanup-handoff"},
       R"(Error: failed to complete delayed runtime-cleanup handoff

Caused by:
    0: I/O error: ([^\n]+ \(os error \d+\))
    1: \1
)"},
      {"an unreadable bootstrap state fails the one pass: three causes",
       [&] { std::ofstream(state_ / "bootstrap-state.json") << "{"; },
       {"--once"},
       R"(Error: failed to record runtime health snapshot

Caused by:
    0: device state error: JSON error: ([^\n]+ at line \d+ column \d+)
    1: JSON error: \1
    2: \1
)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases run in one fixture, so the directory made by the first case under state/units is
    // still there during the second run.
    c.arrange();
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    // regex_match must cover all of standard error, including the final newline, so an extra line
    // fails the case.
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.pattern))) << r.err;
  }
}

// Only which mode ran is checked: neither the one-pass message nor the loop start may appear. The
// exit code is not checked, since the first case's target and backup files do not exist.
TEST_F(DaemonProgram, HandoffsWinOverOnePass) {
  const Strings cases[] = {
      {"--once", "--runtime-cleanup-handoff", "--service-update-handoff", "--service-update-handoff-unit", "u",
       "--service-update-handoff-target", (state_ / "target").string(), "--service-update-handoff-backup",
       (state_ / "backup").string()},
      {"--runtime-cleanup-handoff", "--once"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = run(args);
    EXPECT_EQ(r.out.find("recorded one runtime health snapshot"), std::string::npos);
    EXPECT_EQ(r.out.find("loop started"), std::string::npos);
  }
}

// --version wins over the handoff, over --once and over a half-given cloud pair, so it is handled
// before every check.
TEST_F(DaemonProgram, VersionPrintsAndExitsBeforeAnyCheck) {
  for (const Strings& env_extra : {Strings{}, Strings{"YELT_CLOUD_API_BASE_URL=http://127.0.0.1:1"}}) {
    auto r = run({"--version", "--service-update-handoff", "--once"}, env_extra);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "ov-daemon 0.1.0\n");
    EXPECT_EQ(r.err, "");
  }
  // Taken as another option's value, "--version" is that value.
  auto r = run({"--interval-seconds", "--version", "--once"});
  EXPECT_EQ(r.exit_code, 0);
  // The unusable interval does not fail the run: the one pass still records its snapshot, and no
  // version line is printed.
  EXPECT_NE(r.out.find("recorded one runtime health snapshot"), std::string::npos);
  EXPECT_EQ(r.out.find("ov-daemon 0.1.0"), std::string::npos);
}

TEST_F(DaemonProgram, OnePassWithoutCloudStaysInsideItsPaths) {
  // Only whether the default state directory exists is compared, before and after, so a machine
  // that already has it does not fail the test.
  const bool var_lib_existed = fs::exists("/var/lib/yelt-ostrel");
  auto r = run({"--once"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Matches the last line of standard output: a UTC timestamp with microseconds, two spaces before
  // the level, and one of the three overall states.
  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO ov_daemon: recorded one runtime health snapshot overall=(Healthy|Degraded|Critical)\n$)");
  EXPECT_TRUE(std::regex_search(r.out, line)) << r.out;
  // Without a cloud pair nothing is synced.
  EXPECT_EQ(r.out.find("synced"), std::string::npos);

  EXPECT_TRUE(fs::is_empty(cwd_));
  // Every entry must lie under state or bin (where the systemctl script sits), or be cwd itself.
  // rfind with position 0 is a starts-with test.
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    const auto rel = entry.path().lexically_relative(dir_.path()).string();
    EXPECT_TRUE(rel.rfind("state", 0) == 0 || rel.rfind("bin", 0) == 0 || rel == "cwd") << rel;
  }
  EXPECT_EQ(fs::exists("/var/lib/yelt-ostrel"), var_lib_existed);
}

// OV_DAEMON_LOG=warn hides the INFO snapshot line. A filter the daemon cannot parse neither fails
// the run nor hides that line.
TEST_F(DaemonProgram, LogFilterComesFromOvDaemonLog) {
  auto quiet = run({"--once"}, {"OV_DAEMON_LOG=warn"});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.out.find("recorded one runtime health snapshot"), std::string::npos);
  auto garbled = run({"--once"}, {"OV_DAEMON_LOG=ov_daemon=loud,,="});
  EXPECT_EQ(garbled.exit_code, 0);
  EXPECT_NE(garbled.out.find(" INFO ov_daemon: recorded one runtime health snapshot"), std::string::npos);
}

// Keys come from two command-line options and from the environment. Once the loop is up,
// /proc/PID/cmdline must hold none of the three key values yet still show both option names, so
// only the values are gone. The NUL separators in cmdline do not affect a substring search for the
// marker that all three values share.
TEST_F(DaemonProgram, AccessKeyIsNotVisibleInProcCmdline) {
  ov::test::ChildProcess daemon(argv({"--cloud-prototype-access-key", "opt-s3cret-one", "--work-discovery-interval-seconds",
                                  "60", "--cloud-prototype-access-key", "opt-s3cret-two"}),
                            env({"YELT_CLOUD_API_BASE_URL=http://127.0.0.1:1",
                                 "YELT_CLOUD_API_PROTOTYPE_ACCESS_KEY=env-s3cret"}),
                            cwd_.string());
  // The cmdline check means something only after the daemon has read its arguments, so the test
  // waits up to 30 seconds for the loop to start.
  ASSERT_TRUE(daemon.wait_for_stdout("ov-daemon runtime health loop started", std::chrono::seconds(30)));

  std::ifstream in("/proc/" + std::to_string(daemon.pid()) + "/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(cmdline.find("s3cret"), std::string::npos);
  EXPECT_NE(cmdline.find("--cloud-prototype-access-key"), std::string::npos);
  EXPECT_NE(cmdline.find("--work-discovery-interval-seconds"), std::string::npos);

  // The process must end by SIGTERM, and neither its output nor its standard error may show the
  // key.
  auto r = daemon.kill(SIGTERM);
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

// Adds a service manager whose nginx unit reports failed and whose gateway unit reports inactive,
// both with exit 3, whatever else is called. Also adds a reader for the calls log.
class DaemonHealth : public DaemonProgram {
 protected:
  // A service manager whose nginx and gateway units are down and stay so whatever is done.
  void nginx_stays_failed() {
    // The case word joins the first two arguments, so only is-active with exactly that unit name
    // matches. restart matches no branch and changes nothing.
    std::ofstream(systemctl_) << "#!/bin/sh\necho \"$@\" >> '" << (state_ / "systemctl.calls").string()
                              << "'\ncase \"$1 $2\" in\n"
                                 "  'is-active nginx.service') echo failed; exit 3 ;;\n"
                                 "  'is-active yelt-ostrel-gateway.service') echo inactive; exit 3 ;;\n"
                                 "  is-active*) echo active ;;\n"
                                 "  is-enabled*) echo enabled ;;\n"
                                 "esac\n";
  }
  // One entry per logged call, in call order.
  Strings calls() const {
    Strings out;
    std::ifstream in(state_ / "systemctl.calls");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

// With nginx failed, the overall state is Critical. The history file starts with version 2 and a
// snapshots array in two-space-indented JSON. It holds nginx's reported state in its detail, a
// memory total read from this machine, and state_present false, since no bootstrap state file
// exists.
TEST_F(DaemonHealth, OnePassRecordsASnapshotOfThisMachine) {
  nginx_stays_failed();
  auto r = run({"--once"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("recorded one runtime health snapshot overall=Critical"), std::string::npos) << r.out;
  std::ifstream in(state_ / "runtime" / "health-history.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.rfind("{\n  \"version\": 2,\n  \"snapshots\": [\n", 0), 0u) << text;
  EXPECT_NE(text.find("\"detail\": \"Nginx is required but reported 'failed'.\""), std::string::npos);
  EXPECT_NE(text.find("\"memory_total_kib\": "), std::string::npos);
  EXPECT_EQ(text.find("\"memory_total_kib\": null"), std::string::npos);  // this machine's /proc/meminfo
  EXPECT_NE(text.find("\"state_present\": false"), std::string::npos);
  // One pass runs no auto-recovery.
  for (const auto& c : calls()) EXPECT_EQ(c.rfind("is-", 0), 0u) << c;
}

// The loop ticks every 5 seconds. The first tick tries to restart nginx and logs a failure. A
// later tick finds nginx still failed but inside the cooldown, and only logs a skip, so across
// both ticks exactly one restart is logged.
TEST_F(DaemonHealth, LoopRestartsAFailedUnitOncePerCooldown) {
  nginx_stays_failed();
  ov::test::ChildProcess daemon(argv({"--work-discovery-interval-seconds", "5"}), env(), cwd_.string());
  const bool second_tick = daemon.wait_for_stdout("is still within the auto-recovery cooldown window",
                                                  std::chrono::seconds(30));
  // The daemon is killed before asserting, so it is stopped even when the wait timed out.
  auto r = daemon.kill(SIGTERM);
  ASSERT_TRUE(second_tick) << r.out;
  EXPECT_NE(r.out.find(" WARN ov_daemon: daemon auto-recovery failed detail=nginx.service auto-recovery failed: " +
                       systemctl_.string() + " exited with status"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" INFO ov_daemon: daemon auto-recovery skipped detail=nginx.service is still within the "
                       "auto-recovery cooldown window"),
            std::string::npos);
  // Without a bootstrap state the gateway is never touched.
  EXPECT_NE(r.out.find("detail=yelt-ostrel-gateway.service skipped auto-recovery because setup is not complete"),
            std::string::npos);
  // Only restart calls are collected; is-active and is-enabled calls repeat on every tick.
  Strings restarts;
  for (const auto& c : calls()) {
    if (c.rfind("restart ", 0) == 0) restarts.push_back(c);
  }
  EXPECT_EQ(restarts, Strings{"restart nginx.service"});
}


}  // namespace
}  // namespace ov

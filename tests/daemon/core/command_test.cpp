/*
 * Runs real child processes, mostly /bin/sh scripts, through the command runners and checks the
 * exact CommandResult each returns. The blocking and systemctl-blocking runners give identical
 * results. For them, success follows the exit status, and the text prefers stdout on success and
 * stderr on failure, with fallbacks when streams are blank. run_systemctl instead reports success
 * once the child started and returns its output or an exit-code text. Further tests cover start
 * failures, working directories, large outputs, the deadline runner's group kill and running as
 * another user.
 */
#include "daemon/core/command.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ov {
namespace {

// A CommandResult holds success, text and a start-failure flag; only not_started sets the third
// field.
CommandResult ok(std::string text) { return {true, std::move(text)}; }
CommandResult failed(std::string text) { return {false, std::move(text)}; }
CommandResult not_started(std::string text) { return {false, std::move(text), true}; }

struct RunnerCase {
  std::string name;
  std::string script;
  CommandResult blocking;
  CommandResult systemctl;
};

TEST(CommandTest, BlockingAndSystemctlRunnersAgainstRealChildren) {
  // Failure text ignores stdout and falls back to the exit status or signal when stderr is blank.
  // Success text falls back from stdout to stderr to "ok". run_systemctl treats exit 3 with stdout
  // as a normal answer and names the exit code when both streams are blank. Output is trimmed of
  // Unicode white space, and each invalid or truncated UTF-8 sequence becomes one U+FFFD.
  const std::vector<RunnerCase> cases = {
      {"state on stdout, exit 3", "printf inactive; exit 3",
       failed("/bin/sh exited with status exit status: 3"), ok("inactive")},
      {"silent success", "exit 0", ok("ok"), ok("exit-0")},
      {"silent failure", "exit 4", failed("/bin/sh exited with status exit status: 4"), ok("exit-4")},
      {"stderr only", "printf ' warned \\n' >&2", ok("warned"), ok("warned")},
      {"both streams, failing", "echo out; echo ' err ' >&2; exit 1", failed("err"), ok("out")},
      {"both streams, passing", "echo ' out '; echo err >&2", ok("out"), ok("out")},
      {"killed by signal 9", "kill -9 $$", failed("/bin/sh exited with status signal: 9 (SIGKILL)"),
       ok("exit-0")},
      {"blank output counts as empty", "printf ' \\n\\t\\r\\n'; printf '\\n  \\n' >&2", ok("ok"), ok("exit-0")},
      {"unicode white space trimmed", "printf '\\342\\200\\203 v1 \\302\\240\\n'", ok("v1"), ok("v1")},
      {"invalid UTF-8 replaced", "printf 'a\\377b\\360\\237\\230'", ok("a\uFFFDb\uFFFD"), ok("a\uFFFDb\uFFFD")},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> args = {"-c", c.script};
    EXPECT_EQ(run_command_blocking("/bin/sh", args), c.blocking) << c.name;
    EXPECT_EQ(run_systemctl_blocking("/bin/sh", args), c.blocking) << c.name;
    EXPECT_EQ(run_systemctl("/bin/sh", args), c.systemctl) << c.name;
  }
}

TEST(CommandTest, StartFailures) {
  // Start failures carry the system error text and the start-failure flag, never an exit status.
  const std::string missing = "unable to run /nonexistent/systemctl: No such file or directory (os error 2)";
  EXPECT_EQ(run_command_blocking("/nonexistent/systemctl", {}), not_started(missing));
  EXPECT_EQ(run_systemctl_blocking("/nonexistent/systemctl", {"restart", "x.service"}), not_started(missing));
  EXPECT_EQ(run_systemctl("/nonexistent/systemctl", {"is-active", "x.service"}), not_started(missing));
  EXPECT_EQ(run_command_blocking("ov-no-such-program", {}),
            not_started("unable to run ov-no-such-program: No such file or directory (os error 2)"));

  ov::test::TempDir dir;
  // A missing working directory is reported against the program's name, as if the program itself
  // were missing.
  EXPECT_EQ(run_command_in_dir_blocking("/bin/sh", {"-c", "true"}, (dir.path() / "gone").string()),
            not_started("unable to run /bin/sh: No such file or directory (os error 2)"));
}

TEST(CommandTest, InDirRunsThereAndLargeOutputsComeBackWhole) {
  ov::test::TempDir dir;
  // pwd -P prints the resolved path, so the temporary directory is compared in canonical form.
  EXPECT_EQ(run_command_in_dir_blocking("pwd", {"-P"}, dir.path().string()),
            ok(std::filesystem::canonical(dir.path()).string()));

  // 300 KiB goes to each stream, stderr first. A runner that drained one pipe before the other
  // would stall the child once the undrained pipe filled. Only stdout comes back because the run
  // succeeded.
  const auto big = run_command_blocking(
      "/bin/sh", {"-c", "head -c 307200 /dev/zero | tr '\\0' e >&2; head -c 307200 /dev/zero | tr '\\0' o"});
  ASSERT_TRUE(big.success);
  EXPECT_EQ(big.text, std::string(307200, 'o'));
}

TEST(CommandTest, DeadlineKillsTheWholeGroupAndSaysSo) {
  ov::test::TempDir dir;
  const std::string pid_file = (dir.path() / "grandchild.pid").string();
  const auto started = std::chrono::steady_clock::now();
  // The grandchild holds the pipes: only killing the group ends the run.
  EXPECT_EQ(run_command_with_deadline("/bin/sh", {"-c", "sleep 600 & echo $! > " + pid_file + "; wait"},
                                      std::chrono::seconds(1)),
            failed("/bin/sh did not exit within 1 seconds and was killed"));
  // The one-second deadline must end the run long before the 600-second sleep would.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  std::string pid;
  std::ifstream(pid_file) >> pid;
  ASSERT_FALSE(pid.empty());
  // Gone, or a zombie waiting for a PID 1 that may not reap (a loaded machine may take a
  // moment to deliver the kill).
  std::string line;
  // Polls up to 100 times, 100 ms apart. An empty read means the process no longer exists; state Z
  // after the parenthesised command name means it was killed but not yet reaped.
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + pid + "/stat");
    line.clear();
    std::getline(stat, line);
    if (line.empty() || line.find(") Z ") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(line.empty() || line.find(") Z ") != std::string::npos) << line;
}

TEST(CommandTest, DeadlineRunnerKeepsTheBlockingTextsAndItsDirectory) {
  ov::test::TempDir dir;
  // When the deadline is not reached, the same trimming and stderr-on-failure rules apply as for
  // the blocking runner.
  EXPECT_EQ(run_command_with_deadline("/bin/sh", {"-c", "echo ' v2 '"}, std::chrono::seconds(30)), ok("v2"));
  EXPECT_EQ(run_command_with_deadline("/bin/sh", {"-c", "echo bad >&2; exit 2"}, std::chrono::seconds(30)),
            failed("bad"));
  EXPECT_EQ(run_command_with_deadline("pwd", {"-P"}, std::chrono::seconds(30), dir.path().string()),
            ok(std::filesystem::canonical(dir.path()).string()));
  EXPECT_EQ(run_command_with_deadline("/nonexistent/dotnet", {}, std::chrono::seconds(30)),
            not_started("unable to run /nonexistent/dotnet: No such file or directory (os error 2)"));
}

TEST(CommandTest, DeadlineRunnerAsAUserTakesItsIdsAndLoginVariables) {
  // Switching users needs root; the expected output pairs uid 65534 with the name nobody.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a child's user needs root";
  ov::test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // Prints the ids, supplementary groups, login variables, an inherited variable and the working
  // directory, so one line shows everything the child received.
  const std::string script = "echo \"$(id -u) $(id -g) $(id -G) $HOME $USER $LOGNAME $OV_COMMAND_TEST_KEPT $(pwd)\"";
  ::setenv("OV_COMMAND_TEST_KEPT", "kept", 1);
  const auto as_nobody =
      run_command_with_deadline("/bin/sh", {"-c", script}, std::chrono::seconds(30), dir.path().string(), 65534);
  const auto as_self = run_command_with_deadline("/bin/sh", {"-c", script}, std::chrono::seconds(30));
  ::unsetenv("OV_COMMAND_TEST_KEPT");
  // The user's ids and sole group replace root's, HOME, USER and LOGNAME come from its password
  // entry, and other variables pass through unchanged.
  EXPECT_EQ(as_nobody, ok("65534 65534 65534 /nonexistent nobody nobody kept " + dir.path().string()));
  EXPECT_TRUE(as_self.success && as_self.text.starts_with("0 0 0 ")) << as_self.text;

  // No password entry: never run as the daemon's own user instead.
  EXPECT_EQ(run_command_with_deadline("/bin/sh", {"-c", "true"}, std::chrono::seconds(30), std::nullopt, 4000000000u),
            not_started("unable to run /bin/sh: no user with uid 4000000000"));
  // The user may not enter the folder: a start failure, as for a missing program.
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(run_command_with_deadline("/bin/sh", {"-c", "true"}, std::chrono::seconds(30), dir.path().string(), 65534),
            not_started("unable to run /bin/sh: Permission denied (os error 13)"));
}

TEST(CommandTest, ResultText) {
  // An empty successful text reads as "unknown", but an empty failure text stays empty.
  EXPECT_EQ(command_result_text(ok("active")), "active");
  EXPECT_EQ(command_result_text(ok("")), "unknown");
  EXPECT_EQ(command_result_text(failed("boom")), "boom");
  EXPECT_EQ(command_result_text(failed("")), "");
}

}  // namespace
}  // namespace ov

/*
 * Tests run_process, run_process_staged, spawn_long_lived_process and the ExitStatus helpers
 * against real children started through /bin/sh and standard tools. run_process takes a
 * ProcessRequest and returns a ProcessOutput with both output streams, an ExitStatus and the
 * timed_out and output_exceeded flags. run_process_staged reports the same start failures tagged
 * with ProcessStage::start. The tests show that a child inherits no stray descriptor, ignored
 * signal or blocked signal, that it leads its own process group when a deadline is set, and that a
 * deadline or an output cap kills the whole group with SIGKILL. The root-only tests run children
 * under another uid, while spawn_long_lived_process leaves reading and reaping the child to the
 * caller.
 */
#include "daemon/core/process.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

#include "support/process_watch.hpp"
#include "support/temp_dir.hpp"

namespace ov {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Runs the script through /bin/sh -c, so tests can use redirection, background jobs and $$.
ProcessRequest shell(std::string script) {
  return ProcessRequest{.program = "/bin/sh", .args = {"-c", std::move(script)}};
}

// On an error the test is marked failed, but an empty ProcessOutput is still returned, so the
// checks that follow fail instead of touching a missing value.
ProcessOutput run_ok(const ProcessRequest& request) {
  auto r = run_process(request);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return r ? std::move(r).value() : ProcessOutput{};
}

// The named field ("SigIgn", "SigBlk") of /proc/self/status as printed by the child.
unsigned long long status_mask(const std::string& status, const std::string& name) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    // The value after "Name:" is a hexadecimal mask, parsed in base 16. A missing field yields all
    // bits set, so any check for zero fails as well.
    if (line.starts_with(name + ":")) return std::stoull(line.substr(name.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << name << " missing";
  return ~0ull;
}

using ov::test::process_ended;

TEST(ProcessTest, ExitStatusWording) {
  struct Case {
    int wait_status;
    std::string text;
    bool success;
  };
  // The wait statuses are built by hand: an exit code sits in bits 8 to 15 and a signal in the low
  // seven bits, with 0x80 marking a core dump. A real-time signal has no name here, so only its
  // number is printed.
  const std::vector<Case> cases = {
      {0, "exit status: 0", true},
      {3 << 8, "exit status: 3", false},
      {255 << 8, "exit status: 255", false},
      {SIGKILL, "signal: 9 (SIGKILL)", false},
      {SIGTERM, "signal: 15 (SIGTERM)", false},
      {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)", false},
      {SIGABRT | 0x80, "signal: 6 (SIGABRT) (core dumped)", false},
      {SIGRTMIN + 2, "signal: " + std::to_string(SIGRTMIN + 2), false},
  };
  for (const auto& c : cases) {
    const ExitStatus status = ExitStatus::from_wait_status(c.wait_status);
    EXPECT_EQ(status.describe(), c.text);
    EXPECT_EQ(status.success(), c.success) << c.text;
  }
}

TEST(ProcessTest, CapturesBothStreamsAndTheExitCodeOfARealChild) {
  const auto out = run_ok(shell("printf 'to out'; printf 'to err' >&2; exit 7"));
  EXPECT_EQ(out.status.code, 7);
  EXPECT_EQ(out.stdout_bytes, "to out");
  EXPECT_EQ(out.stderr_bytes, "to err");
  EXPECT_FALSE(out.timed_out);

  // The shell kills itself, so the status is a signal and not an exit code.
  const auto killed = run_ok(shell("kill -9 $$"));
  EXPECT_EQ(killed.status.describe(), "signal: 9 (SIGKILL)");
}

TEST(ProcessTest, ArgumentsArePassedUnchangedWithoutAShell) {
  // "argv0" becomes $0 and is not printed. The other arguments must reach the child byte for byte:
  // the space, the glob, $HOME, the quotes and the empty string are not expanded.
  ProcessRequest request{.program = "/bin/sh",
                         .args = {"-c", "printf '%s|' \"$@\"", "argv0", "a b", "*", "$HOME", "'q'", ""}};
  EXPECT_EQ(run_ok(request).stdout_bytes, "a b|*|$HOME|'q'||");
}

TEST(ProcessTest, FullPipesOnBothStreamsDoNotDeadlock) {
  // Fills standard error first: a runner that read standard output to its end first would
  // wait for ever on a child blocked writing standard error.
  auto request = shell("head -c 307200 /dev/zero >&2; head -c 307200 /dev/zero; head -c 1000 /dev/zero >&2");
  request.timeout = 60s;
  const auto out = run_ok(request);
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.status.code, 0);
  EXPECT_EQ(out.stdout_bytes.size(), 307200u);
  // Standard error gets 307200 bytes and then 1000 more, 308200 in all.
  EXPECT_EQ(out.stderr_bytes.size(), 308200u);
}

TEST(ProcessTest, StdinIsNullOrTheGivenBytes) {
  // With no stdin_bytes, the child's standard input is empty from the start, so cat ends at once
  // and only "end" is printed.
  EXPECT_EQ(run_ok(shell("cat; echo end")).stdout_bytes, "end\n");

  // A megabyte fed while the child echoes it back: writing and reading go on together.
  std::string big(1 << 20, 'z');
  big += "tail";
  ProcessRequest cat{.program = "cat", .stdin_bytes = big, .timeout = 60s};
  const auto echoed = run_ok(cat);
  EXPECT_EQ(echoed.stdout_bytes, big);

  // An empty string is given as input too, and cat echoes nothing back.
  ProcessRequest empty{.program = "cat", .stdin_bytes = ""};
  EXPECT_EQ(run_ok(empty).stdout_bytes, "");
}

TEST(ProcessTest, AChildThatIgnoresItsInputDoesNotHurtTheCaller) {
  // SIGPIPE keeps its default action in this test process: an unguarded write to the
  // closed pipe would end it.
  auto request = shell("exit 5");
  // 4 MiB of input goes to a child that exits without reading it. Writing must stop at the broken
  // pipe, and the call must still return exit code 5.
  request.stdin_bytes = std::string(4 << 20, 'x');
  request.timeout = 60s;
  const auto out = run_ok(request);
  EXPECT_EQ(out.status.code, 5);
}

TEST(ProcessTest, WorkingDirectoryAndEnvironmentChanges) {
  ov::test::TempDir dir;
  ::setenv("OV_PROCESS_TEST_KEEP", "kept", 1);
  ::setenv("OV_PROCESS_TEST_DROP", "dropped", 1);
  ProcessRequest request = shell("pwd; printf '%s|%s|%s' \"$OV_PROCESS_TEST_KEEP\" "
                                 "\"${OV_PROCESS_TEST_DROP-unset}\" \"$OV_PROCESS_TEST_NEW\"");
  request.working_dir = dir.path().string();
  // nullopt removes a variable, and the new value holds '=' and a space. The variable not named in
  // env_changes passes through unchanged.
  request.env_changes = {{"OV_PROCESS_TEST_DROP", std::nullopt}, {"OV_PROCESS_TEST_NEW", "a=b c"}};
  const auto out = run_ok(request);
  EXPECT_EQ(out.stdout_bytes,
            std::filesystem::canonical(dir.path()).string() + "\nkept|unset|a=b c");
  ::unsetenv("OV_PROCESS_TEST_KEEP");
  ::unsetenv("OV_PROCESS_TEST_DROP");
}

TEST(ProcessTest, ProgramsWithoutASlashAreFoundOnPath) {
  ov::test::TempDir dir;
  const auto fake = dir.path() / "ov-fake-tool";
  std::ofstream(fake) << "#!/bin/sh\necho fake \"$1\"\n";
  ::chmod(fake.c_str(), 0755);
  // PATH is saved and restored so that later tests see the old value, and the temp dir is put
  // first so the fake tool is found there.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  const auto out = run_ok(ProcessRequest{.program = "ov-fake-tool", .args = {"ran"}});
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(out.stdout_bytes, "fake ran\n");
}

TEST(ProcessTest, StartFailuresCarryTheSystemText) {
  ov::test::TempDir dir;
  const auto not_exec = dir.path() / "plain.txt";
  std::ofstream(not_exec) << "echo no\n";
  ::chmod(not_exec.c_str(), 0644);

  struct Case {
    ProcessRequest request;
    std::string text;
  };
  // Each case must fail with the same text from both calls, and run_process_staged must place it
  // at the start stage. The NUL argument is refused with its own message instead of a system
  // error.
  const std::vector<Case> cases = {
      {{.program = "/nonexistent/ov-program"}, "No such file or directory (os error 2)"},
      {{.program = "ov-no-such-program-anywhere"}, "No such file or directory (os error 2)"},
      {{.program = "/bin/sh", .args = {"-c", "true"}, .working_dir = (dir.path() / "missing").string()},
       "No such file or directory (os error 2)"},
      {{.program = "/bin/sh", .args = {"-c", "true"}, .working_dir = not_exec.string()},
       "Not a directory (os error 20)"},
      {{.program = "/bin/echo", .args = {std::string("cut\0short", 9)}}, "nul byte found in provided data"},
      // No execute bit at all: refused even to root.
      {{.program = not_exec.string()}, "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    auto r = run_process(c.request);
    ASSERT_FALSE(r) << c.request.program;
    EXPECT_EQ(r.error().display(), c.text) << c.request.program;
    auto staged = run_process_staged(c.request);
    ASSERT_FALSE(staged) << c.request.program;
    EXPECT_EQ(staged.error().stage, ProcessStage::start) << c.request.program;
    EXPECT_EQ(staged.error().error.display(), c.text) << c.request.program;
  }
}

TEST(ProcessTest, OutputCapKillsTheGroupOfAChildThatWritesTooMuch) {
  struct Case {
    std::string script;
    bool exceeded;
  };
  const Case cases[] = {
      // A grandchild keeps the pipes open: the kill must reach it for the call to return.
      {"sleep 30 & echo $! >&2; head -c 5000 /dev/zero; wait", true},
      {"head -c 5000 /dev/zero >&2; sleep 30", true},
      {"head -c 4096 /dev/zero; head -c 4096 /dev/zero >&2", false},
  };
  for (const auto& c : cases) {
    auto request = shell(c.script);
    // The cap is 4096 bytes per stream. The first two scripts write 5000 bytes and are killed long
    // before sleep 30 would end. The third writes exactly 4096 to each stream and exits normally,
    // so reaching the cap is not exceeding it.
    request.output_cap = 4096;
    const auto started = std::chrono::steady_clock::now();
    const auto out = run_ok(request);
    // Under 10 s shows that the call did not wait out sleep 30.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.script;
    EXPECT_EQ(out.output_exceeded, c.exceeded) << c.script;
    EXPECT_FALSE(out.timed_out) << c.script;
    EXPECT_LE(out.stdout_bytes.size(), 4096u) << c.script;
    EXPECT_LE(out.stderr_bytes.size(), 4096u) << c.script;
    if (c.exceeded) {
      EXPECT_EQ(out.status.signal, SIGKILL) << c.script;
    } else {
      EXPECT_EQ(out.status.code, 0) << c.script;
      EXPECT_EQ(out.stdout_bytes.size(), 4096u);
    }
    // Only the first script prints its background sleep's pid on standard error, and that
    // grandchild must have been killed too.
    if (c.script.starts_with("sleep")) {
      const pid_t grandchild = std::stoi(out.stderr_bytes);
      EXPECT_TRUE(process_ended(grandchild)) << grandchild;
    }
  }
}

TEST(ProcessTest, DeadlineKillsTheWholeProcessGroup) {
  // The shell starts a grandchild that holds both pipes, prints its id and waits.
  auto request = shell("sleep 30 & echo $!; wait");
  request.timeout = 1s;
  const auto started = std::chrono::steady_clock::now();
  const auto out = run_ok(request);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.status.describe(), "signal: 9 (SIGKILL)");
  // Well under sleep's 30 s: the grandchild holding the pipes did not keep the call waiting.
  EXPECT_LT(took, 10s);
  ASSERT_FALSE(out.stdout_bytes.empty());
  const pid_t grandchild = std::stoi(out.stdout_bytes);
  EXPECT_TRUE(process_ended(grandchild)) << grandchild;
}

TEST(ProcessTest, DeadlineAlsoCoversAChildThatClosedItsOutputs) {
  // Both outputs go to /dev/null, so the pipes close at once and their end cannot mark the child's
  // end. The 300 ms timeout must still fire and kill it.
  auto request = shell("exec >/dev/null 2>&1; sleep 30");
  request.timeout = 300ms;
  const auto out = run_ok(request);
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.status.signal, SIGKILL);
}

TEST(ProcessTest, ADeadlineThatIsNotReachedChangesNothing) {
  // cut prints fields 1 and 5 of its own /proc/self/stat, its pid and its process group.
  ProcessRequest request{.program = "cut", .args = {"-d ", "-f1,5", "/proc/self/stat"}, .timeout = 30s};
  const auto out = run_ok(request);
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.status.code, 0);
  // With a deadline the child leads its own process group.
  std::istringstream fields(out.stdout_bytes);
  pid_t pid = 0, group = 0;
  fields >> pid >> group;
  EXPECT_EQ(pid, group);
}

TEST(ProcessTest, NoDescriptorIgnoredSignalOrMaskReachesTheChild) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  // The shell checks whether the descriptor number that is open in this process also exists in the
  // child.
  const auto fd_check = run_ok(shell("[ -e /proc/self/fd/" + std::to_string(leaked) + " ] && echo leaked || echo closed"));
  ::close(leaked);
  EXPECT_EQ(fd_check.stdout_bytes, "closed\n");

  // The parent ignores SIGPIPE and blocks SIGTERM while the child starts. The child's SigIgn must
  // not have SIGPIPE's bit (signal n is bit n-1), and its SigBlk must be empty.
  const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  const auto status = run_ok(ProcessRequest{.program = "cat", .args = {"/proc/self/status"}});
  // Both are restored right after the run, so the rest of the tests keep SIGPIPE's default action
  // and an empty mask.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  std::signal(SIGPIPE, old_pipe);
  EXPECT_EQ(status_mask(status.stdout_bytes, "SigIgn") & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(status_mask(status.stdout_bytes, "SigBlk"), 0u);
}

// ---- Children run as another user (needs root: only root may change its ids) ----

constexpr uid_t kNobody = 65534;
// Uid and gid are kNobody, and the group list is kNobody and 4242, which id -G prints below.
const RunAs kAsNobody{kNobody, kNobody, {kNobody, 4242}};

// A temp dir that another user can enter (mkdtemp makes it 0700).
void open_to_all(const ov::test::TempDir& dir) { ::chmod(dir.path().c_str(), 0755); }

TEST(ProcessTest, RunAsDropsToTheUserAndKeepsTheRestOfTheSetUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a child's user needs root";
  ov::test::TempDir dir;
  open_to_all(dir);
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  // In order, the script prints uid, gid, groups, working dir, the added variable, the fed input,
  // whether the leaked descriptor is open, both signal masks and its process group. Last it prints
  // its own pid on standard error.
  auto request = shell("id -u; id -g; id -G; pwd; echo \"$OV_PROCESS_TEST_NEW\"; cat; echo; "
                       "[ -e /proc/self/fd/" + std::to_string(leaked) + " ] && echo leaked || echo closed; "
                       "grep -E '^Sig(Ign|Blk)' /proc/self/status; cut -d' ' -f5 /proc/$$/stat; echo $$ >&2");
  request.working_dir = dir.path().string();
  request.env_changes = {{"OV_PROCESS_TEST_NEW", "v"}};
  request.stdin_bytes = "fed";
  request.timeout = 30s;
  request.run_as = kAsNobody;
  const auto out = run_ok(request);
  std::signal(SIGPIPE, old_pipe);
  ::close(leaked);
  EXPECT_EQ(out.status.code, 0) << out.stderr_bytes;
  // stderr_bytes holds the shell's pid and a newline. Appending it as the last expected line
  // checks that the group printed by cut equals that pid.
  EXPECT_EQ(out.stdout_bytes, "65534\n65534\n65534 4242\n" + dir.path().string() +
                                  "\nv\nfed\nclosed\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n" +
                                  out.stderr_bytes);  // its own process group, with a deadline
}

TEST(ProcessTest, RunAsDeadlineStillKillsTheWholeGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a child's user needs root";
  // This is the same grandchild as in the group test, now run under the other uid: the kill must
  // still reach both processes.
  auto request = shell("sleep 30 & echo $!; wait");
  request.timeout = 1s;
  request.run_as = kAsNobody;
  const auto out = run_ok(request);
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.status.signal, SIGKILL);
  ASSERT_FALSE(out.stdout_bytes.empty());
  EXPECT_TRUE(process_ended(std::stoi(out.stdout_bytes)));
}

// What root may reach but the user may not is a start failure, reported like any other.
TEST(ProcessTest, RunAsStartFailuresAreTheUsersOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a child's user needs root";
  ov::test::TempDir dir;
  open_to_all(dir);
  const auto closed = dir.path() / "closed";  // root's alone
  stdfs::create_directories(closed);
  ::chmod(closed.c_str(), 0700);
  const auto open_bin = dir.path() / "bin";
  stdfs::create_directories(open_bin);
  ::chmod(open_bin.c_str(), 0755);
  // Three scripts: one inside the closed dir, one in the open dir that anyone may run, and one
  // with mode 0700 that only root may run.
  for (const auto& [folder, name, mode] : {std::tuple{closed, "ov-tool", 0755}, std::tuple{open_bin, "ov-tool", 0755},
                                           std::tuple{open_bin, "ov-root-tool", 0700}}) {
    std::ofstream(folder / name) << "#!/bin/sh\necho \"$0\"\n";
    ::chmod((folder / name).c_str(), static_cast<mode_t>(mode));
  }
  struct Case {
    ProcessRequest request;
    std::string text;  // empty: it runs
  };
  const std::vector<Case> cases = {
      {{.program = "/bin/sh", .args = {"-c", "true"}, .working_dir = closed.string()},
       "Permission denied (os error 13)"},
      {{.program = (closed / "ov-tool").string()}, "Permission denied (os error 13)"},
      {{.program = (open_bin / "ov-root-tool").string()}, "Permission denied (os error 13)"},
      {{.program = "/nonexistent/ov-program"}, "No such file or directory (os error 2)"},
      // Along PATH: the entry the user cannot enter is passed over, the next one serves;
      // found nowhere, the denial is what the lookup reports (as execvp does).
      {{.program = "ov-tool"}, ""},
      {{.program = "ov-no-such-program-anywhere"}, "Permission denied (os error 13)"},
      {{.program = "ov-root-tool"}, "Permission denied (os error 13)"},
  };
  // PATH lists closed first and open_bin second, so the search meets the denied entry before the
  // one that works.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (closed.string() + ":" + open_bin.string() + ":" + old_path).c_str(), 1);
  for (auto c : cases) {
    c.request.run_as = kAsNobody;
    auto r = run_process_staged(c.request);
    if (c.text.empty()) {
      ASSERT_TRUE(r) << c.request.program << ": " << r.error().error.display();
      // $0 shows the path that was found: the copy in open_bin.
      EXPECT_EQ(r->stdout_bytes, (open_bin / "ov-tool").string() + "\n");
      continue;
    }
    ASSERT_FALSE(r) << c.request.program;
    EXPECT_EQ(r.error().stage, ProcessStage::start) << c.request.program;
    EXPECT_EQ(r.error().error.display(), c.text) << c.request.program;
  }
  ::setenv("PATH", old_path.c_str(), 1);
  // Every failed start was reaped.
  errno = 0;
  // waitpid with -1 and WNOHANG fails with ECHILD only when this process has no child left at all,
  // reaped or not.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Everything the child writes on `fd` until its end.
std::string read_all(const OwnedFd& fd) {
  std::string out;
  char buf[4096];
  // The loop stops when read returns 0 at end of file, or a negative value on an error.
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// How the child ended, seen through waitid without reaping it; then reaped.
ExitStatus peek_then_reap(pid_t pid) {
  // WNOWAIT leaves the child waitable, so kill(pid, 0) still finds it, and waitpid then reaps it.
  // The status is taken from the siginfo, not from waitpid.
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(::kill(pid, 0), 0);  // still there to be signalled
  EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
  return ExitStatus::from_siginfo(info);
}

TEST(ProcessTest, ExitStatusFromWaitidOfRealChildren) {
  struct Case {
    std::string script;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"exit 0", "exit status: 0"},
      {"exit 3", "exit status: 3"},
      {"kill -KILL $$", "signal: 9 (SIGKILL)"},
      {"ulimit -c 0; kill -SEGV $$", "signal: 11 (SIGSEGV)"},  // no core file left behind
  };
  for (const auto& c : cases) {
    // The call returns with the pid while the child runs. Waiting and reaping are left to
    // peek_then_reap.
    auto child = spawn_long_lived_process(
        LongLivedProcessRequest{.program = "/bin/sh", .args = {"-c", c.script}, .environment = {}});
    ASSERT_TRUE(child) << child.error().display();
    // A core handler behind a pipe may still take a core: only the start is fixed.
    EXPECT_TRUE(peek_then_reap(child->pid).describe().starts_with(c.text)) << c.script;
  }
  // A CLD_DUMPED siginfo is built by hand, since a real core dump cannot be relied on here.
  siginfo_t dumped{};
  dumped.si_code = CLD_DUMPED;
  dumped.si_status = SIGABRT;
  EXPECT_EQ(ExitStatus::from_siginfo(dumped).describe(), "signal: 6 (SIGABRT) (core dumped)");
}

TEST(ProcessTest, ALongLivedChildGetsExactlyTheEnvironmentGiven) {
  ::setenv("OV_PROCESS_TEST_SECRET", "not for children", 1);
  auto child = spawn_long_lived_process(LongLivedProcessRequest{
      .program = "sh",  // found along the daemon's PATH, not the child's
      .args = {"-c", "read line; /usr/bin/env; echo \"$line\"; echo to-err >&2"},
      .environment = {"OV_ONLY=1", "PATH=/nonexistent"},
      .stdin_mode = ChildStdio::pipe,
      .stdout_mode = ChildStdio::pipe,
      .stderr_mode = ChildStdio::null});
  ::unsetenv("OV_PROCESS_TEST_SECRET");
  ASSERT_TRUE(child) << child.error().display();
  // With stderr_mode null the caller gets no descriptor for it, while stdin and stdout are pipes.
  EXPECT_FALSE(child->stderr_fd.open());
  ASSERT_EQ(write_without_sigpipe(child->stdin_fd.get(), "typed\n", 6), 6);
  // PWD appears although it was not given, because the shell sets it from its working directory,
  // which is this process's.
  EXPECT_EQ(read_all(child->stdout_fd), "OV_ONLY=1\nPATH=/nonexistent\nPWD=" +
                                            std::filesystem::current_path().string() + "\ntyped\n");
  EXPECT_EQ(peek_then_reap(child->pid).code, 0);
}

TEST(ProcessTest, ALongLivedChildLeadsItsGroupAndInheritsNoDescriptor) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  auto child = spawn_long_lived_process(LongLivedProcessRequest{
      .program = "/bin/sh",
      .args = {"-c", "ls /proc/$$/fd | tr '\\n' ' '; echo; cut -d' ' -f5 /proc/$$/stat"},
      .environment = {"PATH=/usr/bin:/bin"},
      .stdin_mode = ChildStdio::null,
      .stdout_mode = ChildStdio::pipe,
      .stderr_mode = ChildStdio::pipe});
  ::close(leaked);
  ASSERT_TRUE(child) << child.error().display();
  EXPECT_FALSE(child->stdin_fd.open());
  const std::string out = read_all(child->stdout_fd);
  EXPECT_EQ(read_all(child->stderr_fd), "");
  // Only descriptors 0, 1 and 2 are open in the child, and its process group (field 5) equals its
  // pid.
  EXPECT_EQ(out, "0 1 2 \n" + std::to_string(child->pid) + "\n");
  EXPECT_EQ(peek_then_reap(child->pid).code, 0);
}

TEST(ProcessTest, StartFailureOfALongLivedChildLeavesNoProcess) {
  auto child = spawn_long_lived_process(LongLivedProcessRequest{.program = "/nonexistent/ov-shell", .args = {"-i"}});
  // The exec fails, and the ECHILD check below shows that no child was left behind.
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().display(), "No such file or directory (os error 2)");
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessTest, WritingToAGoneReaderGivesEpipeInsteadOfTheSignal) {
  // The tests keep SIGPIPE's default action, which would end this process.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  errno = 0;
  // The read end was closed first, so the write has no reader. It must fail with EPIPE and leave
  // no SIGPIPE pending.
  EXPECT_EQ(write_without_sigpipe(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  ::close(fds[1]);
}

}  // namespace
}  // namespace ov

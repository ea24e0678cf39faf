#include "daemon/shell_files/shell_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <fcntl.h>
#include <future>
#include <thread>
#include <unistd.h>

#include "support/eventually.hpp"
#include "support/process_watch.hpp"
#include "support/quiet_shell.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace ov::shell_files {
namespace {

using namespace std::chrono_literals;

struct TestPipe {
  OwnedFd read;
  OwnedFd write;
  TestPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = OwnedFd(fds[0]);
    write = OwnedFd(fds[1]);
  }
  void nonblocking_write() const { ::fcntl(write.get(), F_SETFL, ::fcntl(write.get(), F_GETFL) | O_NONBLOCK); }
  std::string read_available() const {
    ::fcntl(read.get(), F_SETFL, ::fcntl(read.get(), F_GETFL) | O_NONBLOCK);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

TEST(ShellProcessTest, WindowSizeDefaultsAndClamps) {
  struct Case {
    std::optional<std::int32_t> columns, rows;
    BrowserShellWindowSize size;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {120, 40}},
      {500, 5, {240, 20}},
      {-3, std::nullopt, {20, 40}},
      {20, 240, {20, 240}},
      {INT32_MIN, INT32_MAX, {20, 240}},
      {std::nullopt, 100, {120, 100}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(browser_shell_window_size(c.columns, c.rows), c.size)
        << (c.columns ? std::to_string(*c.columns) : "none") << "/" << (c.rows ? std::to_string(*c.rows) : "none");
  }
}

TEST(ShellProcessTest, ShellPathIsTrimmedOrDefaultsToBash) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/bin/bash"},
      {" \t\n ", "/bin/bash"},
      {"\u3000", "/bin/bash"},
      {"  /bin/sh\t", "/bin/sh"},
      {"\u00a0/usr/bin/zsh\u2003", "/usr/bin/zsh"},
      {"/bin/my shell", "/bin/my shell"},
  };
  for (const auto& [shell, path] : cases) EXPECT_EQ(normalize_browser_shell_path(shell), path) << shell;
}

TEST(ShellProcessTest, InputGoesAsIsAndTheResizeLineEndsTheTypedLine) {
  TestPipe pipe;
  pipe.nonblocking_write();
  ASSERT_TRUE(write_browser_shell_input(pipe.write.get(), "ls -l"));
  ASSERT_TRUE(apply_browser_shell_resize(pipe.write.get(), std::nullopt, std::nullopt));
  ASSERT_TRUE(write_browser_shell_input(pipe.write.get(), "h\xc3\xa9\r"));
  ASSERT_TRUE(apply_browser_shell_resize(pipe.write.get(), 500, 5));
  EXPECT_EQ(pipe.read_available(), "ls -l\nstty cols 120 rows 40\nh\xc3\xa9\r\nstty cols 240 rows 20\n");
}

TEST(ShellProcessTest, InputThatThePipeDoesNotTakeInTimeFails) {
  TestPipe pipe;
  pipe.nonblocking_write();
  const std::string lots(256 * 1024, 'x');  // more than a pipe holds
  auto r = write_browser_shell_input(pipe.write.get(), lots, 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "I/O error: browser shell input was not taken within 0.2 seconds");

  // A reader that takes it in time lets the whole write through.
  TestPipe slow;
  slow.nonblocking_write();
  std::thread reader([&] {
    std::this_thread::sleep_for(100ms);
    std::size_t got = 0;
    char buf[65536];
    while (got < lots.size()) {
      const ssize_t n = ::read(slow.read.get(), buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  });
  EXPECT_TRUE(write_browser_shell_input(slow.write.get(), lots, 5000ms));
  reader.join();
}

TEST(ShellProcessTest, InputToAShellThatClosedItsInputIsABrokenPipe) {
  TestPipe pipe;
  pipe.nonblocking_write();
  pipe.read.reset();
  auto r = write_browser_shell_input(pipe.write.get(), "echo hi\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "I/O error: Broken pipe (os error 32)");
}

TEST(ShellProcessTest, QueueHoldsAtMostItsCapacityAndAChunkAlwaysFitsWhenEmpty) {
  ShellOutputQueue queue(1, 10);
  ASSERT_TRUE(queue.send({"stdout", "12345678"}));
  // 8 + 8 > 10: the sender waits until the bridge takes the first chunk.
  auto second = std::async(std::launch::async, [&] { return queue.send({"stdout", "abcdefgh"}); });
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(queue.try_receive()->content, "12345678");
  EXPECT_TRUE(second.get());
  EXPECT_EQ(queue.try_receive()->content, "abcdefgh");
  // Larger than the whole capacity, into an empty queue.
  EXPECT_TRUE(queue.send({"stderr", std::string(50, 'z')}));
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_FALSE(queue.finished());
  queue.sender_done();
  EXPECT_FALSE(queue.finished());  // still holds a chunk
  EXPECT_EQ(queue.try_receive()->stream, "stderr");
  EXPECT_TRUE(queue.finished());
  EXPECT_FALSE(queue.try_receive());
}

TEST(ShellProcessTest, ClosingTheQueueWakesAndEndsAWaitingSender) {
  ShellOutputQueue queue(1, 4);
  ASSERT_TRUE(queue.send({"stdout", "full"}));
  auto waiting = std::async(std::launch::async, [&] { return queue.send({"stdout", "more"}); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  queue.close();
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(queue.send({"stdout", "x"}));
  EXPECT_FALSE(queue.try_receive());
}

TEST(ShellProcessTest, ReaderDecodesEachReadOnItsOwn) {
  TestPipe pipe;
  // 1023 bytes and then a two-byte character: the first read ends inside it.
  const std::string bytes = std::string(1023, 'a') + "\xc3\xa9" + "z\xff";
  ASSERT_EQ(::write(pipe.write.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  pipe.write.reset();
  auto queue = std::make_shared<ShellOutputQueue>(1);
  read_browser_shell_output(std::move(pipe.read), "stdout", queue);
  auto first = queue->try_receive();
  auto second = queue->try_receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->content, std::string(1023, 'a') + "\xef\xbf\xbd");
  EXPECT_EQ(second->content, "\xef\xbf\xbdz\xef\xbf\xbd");
  EXPECT_EQ(second->stream, "stdout");
  EXPECT_TRUE(queue->finished());
}

TEST(ShellProcessTest, ReaderEndsWhenTheSessionEndsWhileItsPipeStaysOpen) {
  TestPipe pipe;
  auto queue = std::make_shared<ShellOutputQueue>(1);
  std::thread reader(read_browser_shell_output, std::move(pipe.read), std::string("stdout"), queue);
  ASSERT_EQ(::write(pipe.write.get(), "hi", 2), 2);
  ASSERT_TRUE(ov::test::eventually([&] { return !queue->empty(); }));
  EXPECT_EQ(queue->try_receive()->content, "hi");
  queue->close();
  reader.join();  // returns although the write end is still open
  EXPECT_TRUE(queue->finished());
}

TEST(ShellProcessTest, EnvironmentKeepsOnlyWhatAShellNeeds) {
  ov::test::ScopedEnv secret("YELT_CLOUD_API_PROTOTYPE_ACCESS_KEY", "very-secret");
  ov::test::ScopedEnv other("OV_SHELL_TEST_VARIABLE", "1");
  ov::test::ScopedEnv shell("SHELL", "/bin/zsh");
  ov::test::ScopedEnv term("TERM", "xterm-256color");
  ov::test::ScopedEnv lc("LC_TIME", "C.UTF-8");
  ov::test::ScopedEnv tz("TZ", std::nullopt);
  const auto env = browser_shell_environment();
  auto has_name = [&](const std::string& name) {
    return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name + "="); });
  };
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env[0], "PATH=" + std::string(std::getenv("PATH")));
  EXPECT_TRUE(has_name("HOME"));
  EXPECT_NE(std::find(env.begin(), env.end(), "TERM=xterm-256color"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "LC_TIME=C.UTF-8"), env.end());
  for (const char* name : {"YELT_CLOUD_API_PROTOTYPE_ACCESS_KEY", "OV_SHELL_TEST_VARIABLE", "SHELL", "TZ"}) {
    EXPECT_FALSE(has_name(name)) << name;
  }

  ov::test::ScopedEnv no_path("PATH", std::nullopt);
  EXPECT_EQ(browser_shell_environment()[0], "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
}

TEST(ShellProcessTest, AShellThatCannotStartNamesBothFailures) {
  ov::test::TempDir empty_bin;
  ov::test::ScopedEnv path("PATH", empty_bin.path().string());
  auto r = spawn_browser_shell_process("/nonexistent/ov-shell");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "failed to start browser shell via script (No such file or directory (os error 2)) or direct shell (No "
            "such file or directory (os error 2))");
}

TEST(ShellProcessTest, TerminatingKillsTheWholeGroupAndIsHarmlessTwice) {
  ov::test::TempDir bin;
  const std::string shell = ov::test::write_quiet_bash(bin.path());
  ov::test::ScopedEnv path("PATH", bin.path().string());  // no `script` there
  // Without `script` the shell runs directly; its background job shares its group.
  auto child = spawn_browser_shell_process(shell);
  ASSERT_TRUE(child) << child.error().display();
  auto session = open_browser_shell_session(std::move(child).value());
  ASSERT_TRUE(session);
  ShellSessionMap sessions;
  sessions.emplace("s", std::move(session).value());
  ActiveBrowserShellSession& s = sessions.at("s");
  const pid_t shell_pid = s.child.pid();
  ASSERT_TRUE(write_browser_shell_input(s.stdin.get(), "/bin/sleep 300 & echo bg=$!\n"));
  std::string out;
  ov::test::eventually([&] {
    while (auto chunk = s.output_receiver->try_receive()) {
      if (chunk->stream == "stdout") out += chunk->content;
    }
    const auto at = out.find("bg=");
    return at != std::string::npos && out.find('\n', at) != std::string::npos;
  });
  const auto at = out.find("bg=");
  ASSERT_NE(at, std::string::npos) << out;
  const pid_t background = std::stoi(out.substr(at + 3));
  ASSERT_EQ(s.child.try_exit_status().value(), std::nullopt);

  terminate_browser_shell_session(sessions, "s");
  EXPECT_TRUE(sessions.empty());
  EXPECT_EQ(::kill(shell_pid, 0), -1);  // reaped
  EXPECT_TRUE(ov::test::process_ended(background));
  terminate_browser_shell_session(sessions, "s");
  terminate_browser_shell_session(sessions, "unknown");
}

}  // namespace
}  // namespace ov::shell_files

#include "daemon/shell_files/shell_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "daemon/cloud_messages/vocabulary.hpp"
#include "daemon/core/user_account.hpp"

extern char** environ;

namespace ov::shell_files {

namespace vocab = cloud_messages::vocab;

// ---- Output queue ----

ShellOutputQueue::ShellOutputQueue(int senders, std::size_t capacity_bytes)
    : capacity_(capacity_bytes), senders_(senders), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ShellOutputQueue::~ShellOutputQueue() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool ShellOutputQueue::send(ShellOutputChunk chunk) {
  std::unique_lock lock(mutex_);
  space_.wait(lock, [&] { return closed_ || chunks_.empty() || bytes_ + chunk.content.size() <= capacity_; });
  if (closed_) return false;
  bytes_ += chunk.content.size();
  chunks_.push_back(std::move(chunk));
  return true;
}

void ShellOutputQueue::sender_done() {
  std::lock_guard lock(mutex_);
  if (senders_ > 0) --senders_;
}

std::optional<ShellOutputChunk> ShellOutputQueue::try_receive() {
  std::optional<ShellOutputChunk> out;
  {
    std::lock_guard lock(mutex_);
    if (chunks_.empty()) return out;
    out = std::move(chunks_.front());
    chunks_.pop_front();
    bytes_ -= out->content.size();
  }
  space_.notify_all();
  return out;
}

std::size_t ShellOutputQueue::size() const {
  std::lock_guard lock(mutex_);
  return chunks_.size();
}

bool ShellOutputQueue::finished() const {
  std::lock_guard lock(mutex_);
  return senders_ == 0 && chunks_.empty();
}

void ShellOutputQueue::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    chunks_.clear();
    bytes_ = 0;
  }
  space_.notify_all();
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
}

void read_browser_shell_output(OwnedFd pipe, std::string stream, std::shared_ptr<ShellOutputQueue> sender) {
  char buffer[kShellOutputReadSize];
  for (;;) {
    pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {sender->wake_fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::warn("failed to read browser shell output",
                {log::field("error", IoError::last_os_error().diagnostic()), log::field("stream", stream)});
      break;
    }
    if (fds[1].revents != 0) break;  // the session has ended
    const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      log::warn("failed to read browser shell output",
                {log::field("error", IoError::last_os_error().diagnostic()), log::field("stream", stream)});
      break;
    }
    if (n == 0) break;
    ShellOutputChunk chunk{stream, decode_utf8_lossy(std::string_view(buffer, static_cast<std::size_t>(n)))};
    if (!sender->send(std::move(chunk))) break;
  }
  sender->sender_done();
}

// ---- The shell process ----

Result<std::optional<ExitStatus>, IoError> ShellChild::try_exit_status() const {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return Err(IoError::last_os_error());
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  return std::optional<ExitStatus>(ExitStatus::from_siginfo(info));
}

void ShellChild::kill_and_reap() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void ActiveBrowserShellSession::terminate() {
  child.kill_and_reap();
  stdin.reset();
  if (output_receiver) output_receiver->close();
  for (auto& reader : readers) {
    if (reader.joinable()) reader.join();
  }
  readers.clear();
}

void terminate_browser_shell_session(ShellSessionMap& sessions, const std::string& session_id) {
  auto it = sessions.find(session_id);
  if (it == sessions.end()) return;
  ActiveBrowserShellSession session = std::move(it->second);
  sessions.erase(it);
  session.terminate();
}

void shutdown_all_browser_shell_sessions(ShellSessionMap& sessions) {
  std::vector<std::string> ids;
  for (const auto& [id, session] : sessions) ids.push_back(id);
  for (const auto& id : ids) terminate_browser_shell_session(sessions, id);
}

std::string normalize_browser_shell_path(std::string_view shell) {
  const std::string_view trimmed = trim_unicode_white_space(shell);
  return std::string(trimmed.empty() ? kDefaultBrowserShell : trimmed);
}

std::vector<std::string> browser_shell_environment() {
  std::vector<std::string> env;
  const char* path = std::getenv("PATH");
  env.push_back("PATH=" + std::string(path && *path ? std::string_view(path) : kDefaultShellSearchPath));

  auto account = find_user_account(::geteuid());
  if (account && *account) {
    const UserAccount& user = **account;
    env.push_back("HOME=" + (user.home.empty() ? std::string("/") : user.home));
    env.push_back("USER=" + user.name);
    env.push_back("LOGNAME=" + user.name);
  } else {
    env.emplace_back("HOME=/");
  }

  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name == "TERM" || name == "LANG" || name == "LANGUAGE" || name == "TZ" || name.starts_with("LC_")) {
      env.emplace_back(entry);
    }
  }
  return env;
}

DResult<LongLivedChild> spawn_browser_shell_process(const std::string& shell_path) {
  const std::vector<std::string> env = browser_shell_environment();
  auto via_script = spawn_long_lived_process(LongLivedProcessRequest{
      .program = "script",
      .args = {"-q", "-f", "-c", shell_path, "/dev/null"},
      .environment = env,
      .stdin_mode = ChildStdio::pipe,
      .stdout_mode = ChildStdio::pipe,
      .stderr_mode = ChildStdio::null,
  });
  if (via_script) return std::move(via_script).value();
  auto direct = spawn_long_lived_process(LongLivedProcessRequest{
      .program = shell_path,
      .args = {"-i"},
      .environment = env,
      .stdin_mode = ChildStdio::pipe,
      .stdout_mode = ChildStdio::pipe,
      .stderr_mode = ChildStdio::pipe,
  });
  if (direct) return std::move(direct).value();
  return Err(DaemonError::message("failed to start browser shell via script (" + via_script.error().display() +
                                  ") or direct shell (" + direct.error().display() + ")"));
}

DResult<ActiveBrowserShellSession> open_browser_shell_session(LongLivedChild process) {
  ActiveBrowserShellSession session;
  session.child = ShellChild(process.pid);
  if (!process.stdin_fd.open()) return Err(DaemonError::message("browser shell process did not expose stdin"));
  if (!process.stdout_fd.open()) return Err(DaemonError::message("browser shell process did not expose stdout"));
  const int flags = ::fcntl(process.stdin_fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(process.stdin_fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Err(DaemonError::last_os_error());
  }
  session.stdin = std::move(process.stdin_fd);
  const bool has_stderr = process.stderr_fd.open();
  session.output_receiver = std::make_shared<ShellOutputQueue>(has_stderr ? 2 : 1);
  session.readers.emplace_back(read_browser_shell_output, std::move(process.stdout_fd),
                               std::string(vocab::kShellStdout), session.output_receiver);
  if (has_stderr) {
    session.readers.emplace_back(read_browser_shell_output, std::move(process.stderr_fd),
                                 std::string(vocab::kShellStderr), session.output_receiver);
  }
  return session;
}

BrowserShellWindowSize browser_shell_window_size(std::optional<std::int32_t> columns, std::optional<std::int32_t> rows) {
  auto pick = [](std::optional<std::int32_t> value, std::int32_t fallback) {
    return value ? std::clamp<std::int32_t>(*value, 20, 240) : fallback;
  };
  return BrowserShellWindowSize{pick(columns, 120), pick(rows, 40)};
}

std::string browser_shell_resize_line(BrowserShellWindowSize size) {
  return "\nstty cols " + std::to_string(size.columns) + " rows " + std::to_string(size.rows) + "\n";
}

namespace {

std::string seconds_text(std::chrono::milliseconds limit) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(limit.count()) / 1000.0);
  return text;
}

}  // namespace

DResult<void> write_browser_shell_input(int stdin_fd, std::string_view bytes, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  while (!bytes.empty()) {
    const ssize_t n = write_without_sigpipe(stdin_fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return Err(DaemonError::io(IoError::other("failed to write whole buffer")));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Err(DaemonError::last_os_error());
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return Err(DaemonError::io(
          IoError::other("browser shell input was not taken within " + seconds_text(limit) + " seconds")));
    }
    pollfd fd{stdin_fd, POLLOUT, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return Err(DaemonError::last_os_error());
  }
  return Ok{};
}

DResult<void> apply_browser_shell_resize(int stdin_fd, std::optional<std::int32_t> columns,
                                         std::optional<std::int32_t> rows, std::chrono::milliseconds limit) {
  return write_browser_shell_input(stdin_fd, browser_shell_resize_line(browser_shell_window_size(columns, rows)),
                                   limit);
}

}  // namespace ov::shell_files

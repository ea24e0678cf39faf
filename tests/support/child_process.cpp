/*
 * Spawns a program with stdin read from /dev/null and its stdout and stderr going into
 * close-on-exec pipes, then collects that output by polling both pipes. pump reads at most one
 * chunk from each ready pipe into out_ or err_, and it closes a pipe at end of file or on a read
 * error. wait_for_stdout and wait both call pump repeatedly against a steady-clock deadline. wait
 * drains the pipes until both are closed, reaps the child with waitpid and caches the result in
 * done_. After that, a later wait, kill or the destructor does no further signalling or reaping.
 */
#include "support/child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace ov::test {
namespace {

// Builds the null-terminated pointer array that posix_spawn expects. The pointers borrow from `v`,
// so `v` must outlive the returned vector and must not be modified while it is in use.
std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& cwd) {
  int out[2];
  int err[2];
  // O_CLOEXEC keeps all four pipe ends out of the child. The child still gets the write ends,
  // because the copies that dup2 places on fds 1 and 2 do not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  // posix_spawn (not posix_spawnp) does no PATH search, so argv[0] must be a usable path.
  // argv.at(0) throws on an empty argv.
  int rc = ::posix_spawn(&pid_, argv.at(0).c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // The read ends are kept even when the spawn failed, so that the destructor closes them.
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("posix_spawn failed for " + argv.at(0));
  }
}

ChildProcess::~ChildProcess() {
  // done_ is set only after reaping. kill() sends the signal and then calls wait(), which drains
  // the pipes and reaps the child.
  if (!done_ && pid_ > 0) kill(SIGKILL);
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

// Reads what is ready on either stream; false once both are closed.
bool ChildProcess::pump(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int n = ::poll(fds, 2, timeout_ms);
  // An interrupted poll counts as a round in which nothing was ready, and the caller loops again.
  if (n < 0 && errno != EINTR) return false;
  std::string* sinks[2] = {&out_, &err_};
  int* fdp[2] = {&out_fd_, &err_fd_};
  for (int i = 0; i < 2; ++i) {
    // POLLHUP and POLLERR are included so that a closed writer is read once: read returns 0, and
    // our end is then closed and marked -1.
    if (*fdp[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[4096];
    ssize_t got = ::read(*fdp[i], buf, sizeof buf);
    if (got > 0) {
      sinks[i]->append(buf, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(*fdp[i]);
      *fdp[i] = -1;
    }
  }
  // Returns false only once both pipes are closed, which is how wait knows that the output is
  // complete.
  return out_fd_ >= 0 || err_fd_ >= 0;
}

bool ChildProcess::wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The text is checked before the deadline, so text that was already captured returns true even
  // with a zero timeout.
  while (out_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_fd_ < 0) return false;
    pump(static_cast<int>(left.count()));
  }
  return true;
}

ProgramResult ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (done_) return *done_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool killed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // SIGKILL is sent at most once. After that, pumping continues in 1000 ms rounds until the dead
    // child's pipes report end of file.
    if (left.count() <= 0 && !killed) {
      ::kill(pid_, SIGKILL);
      killed = true;
    }
    if (!pump(killed ? 1000 : static_cast<int>(std::min<long long>(left.count(), 1000)))) break;
  }
  int status = 0;
  // Retries only on EINTR.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  ProgramResult r;
  // When the child was killed by a signal, exit_code keeps its default of -1.
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  r.out = out_;
  r.err = err_;
  done_ = r;
  return r;
}

// Once the result is cached, no signal is sent and the cached result is returned. Otherwise wait()
// runs with its default 60 s timeout.
ProgramResult ChildProcess::kill(int sig) {
  if (!done_) ::kill(pid_, sig);
  return wait();
}

ProgramResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& cwd) {
  ChildProcess child(argv, env, cwd);
  return child.wait();
}

}  // namespace ov::test

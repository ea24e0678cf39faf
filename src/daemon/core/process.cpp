#include "daemon/core/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <type_traits>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace ov {

namespace {

const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
#ifdef SIGSTKFLT
    case SIGSTKFLT: return "SIGSTKFLT";
#endif
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    case SIGURG: return "SIGURG";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGWINCH: return "SIGWINCH";
    case SIGIO: return "SIGIO";
#ifdef SIGPWR
    case SIGPWR: return "SIGPWR";
#endif
    case SIGSYS: return "SIGSYS";
    default: return nullptr;
  }
}

using Fd = OwnedFd;

struct Pipe {
  Fd read;
  Fd write;
};

// Both ends close-on-exec and above the standard descriptors, so that the child's dup2
// onto 0, 1 and 2 never overwrites another pipe end (possible when the daemon's own
// standard descriptors are closed).
Result<Pipe, IoError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err(IoError::last_os_error());
  Fd ends[2] = {Fd(fds[0]), Fd(fds[1])};
  for (Fd& end : ends) {
    if (end.get() > 2) continue;
    const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return Err(IoError::last_os_error());
    end = Fd(moved);
  }
  return Pipe{std::move(ends[0]), std::move(ends[1])};
}

Result<void, IoError> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return Err(IoError::last_os_error());
  return Ok{};
}

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

Result<void, IoError> check_request(const ProcessRequest& request) {
  bool bad = has_nul(request.program) || (request.working_dir && has_nul(*request.working_dir));
  for (const auto& arg : request.args) bad = bad || has_nul(arg);
  for (const auto& change : request.env_changes) {
    bad = bad || has_nul(change.name) || (change.value && has_nul(*change.value));
    if (change.name.empty() || change.name.find('=') != std::string::npos) {
      return Err(IoError::other("invalid environment variable name " + quote_debug(change.name)));
    }
  }
  if (bad) return Err(IoError::other("nul byte found in provided data"));
  return Ok{};
}

// The daemon's environment with the changes applied, as "NAME=value" entries.
std::vector<std::string> child_environment(const std::vector<EnvChange>& changes) {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  for (const auto& change : changes) {
    const std::string prefix = change.name + "=";
    std::erase_if(entries, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (change.value) entries.push_back(prefix + *change.value);
  }
  return entries;
}

// posix_spawn attributes and file actions, destroyed with the object.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

using Clock = std::chrono::steady_clock;

// A child that may be killed (deadline, output cap) runs in its own process group, so that
// the kill reaches its own children too.
bool in_own_group(const ProcessRequest& request) { return request.timeout || request.output_cap; }

// The error of one step, tagged with the stage it belongs to.
template <class T>
Result<T, ProcessFailure> at(ProcessStage stage, Result<T, IoError> r) {
  if (!r) return Err(ProcessFailure{stage, std::move(r).error()});
  if constexpr (std::is_void_v<T>) {
    return Ok{};
  } else {
    return std::move(r).value();
  }
}

class Child {
 public:
  Child(pid_t pid, bool own_group) : pid_(pid), own_group_(own_group) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child left unreaped by an early return is killed and reaped.
  ~Child() {
    if (!reaped_) {
      kill();
      (void)wait();
    }
  }

  void kill() const { ::kill(own_group_ ? -pid_ : pid_, SIGKILL); }

  Result<int, IoError> wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) {
        reaped_ = true;  // nothing left to reap
        return Err(IoError::last_os_error());
      }
    }
    reaped_ = true;
    return status;
  }

  // The status once the child has ended, or none while it runs.
  Result<std::optional<int>, IoError> try_wait() {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0) {
      if (errno != EINTR) {
        reaped_ = true;
        return Err(IoError::last_os_error());
      }
    }
    if (r == 0) return std::optional<int>{};
    reaped_ = true;
    return std::optional<int>(status);
  }

 private:
  pid_t pid_;
  bool own_group_;
  bool reaped_ = false;
};

// What a child gets on descriptors 0, 1 and 2 (one of ours, dup2'ed; -1 for /dev/null),
// its program, arguments, environment and working directory, and whether it leads a
// process group of its own. Every child of the daemon is started through here.
struct SpawnPlan {
  const std::string& program;
  const std::vector<std::string>& args;
  char** envp;
  int stdio[3];
  const std::string* working_dir = nullptr;
  bool own_group = false;
  const RunAs* run_as = nullptr;
};

// The paths that a PATH lookup tries for `program`, in order: the program itself when it
// holds a slash, else each entry of the daemon's PATH (an empty entry meaning the working
// directory) joined with it. The same rule as posix_spawnp.
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* env_path = std::getenv("PATH");
  const std::string_view dirs = env_path ? env_path : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = std::min(dirs.find(':', start), dirs.size());
    const std::string_view dir = dirs.substr(start, colon - start);
    out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == dirs.size()) break;
    start = colon + 1;
  }
  return out;
}

// What a forked child needs, all built before the fork: after it the child calls only
// async-signal-safe functions and allocates nothing.
struct ForkedSteps {
  const SpawnPlan& plan;
  char* const* argv;
  const std::vector<const char*>& candidates;
  int report_fd;  // write end of the close-on-exec pipe that carries a failure's errno
};

// A forked child's failure before its exec: the errno goes to the parent, the child ends.
[[noreturn]] void report_and_exit(int report_fd, int code) {
  const char* p = reinterpret_cast<const char*>(&code);
  std::size_t left = sizeof code;
  while (left > 0) {
    const ssize_t n = ::write(report_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::_exit(127);
}

[[noreturn]] void run_forked_child(const ForkedSteps& s) {
  int report_fd = s.report_fd;
  const SpawnPlan& plan = s.plan;
  if (plan.own_group && ::setpgid(0, 0) != 0) report_and_exit(report_fd, errno);
  // Every signal back to its default; the mask (all blocked since before the fork) is
  // cleared last, so no handler of the daemon runs here.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);  // EINVAL for libc's own
  }
  for (int target = 0; target < 3; ++target) {
    if (plan.stdio[target] >= 0) {
      if (::dup2(plan.stdio[target], target) < 0) report_and_exit(report_fd, errno);
      continue;
    }
    const int fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
    if (fd < 0) report_and_exit(report_fd, errno);
    if (fd != target) {
      if (::dup2(fd, target) < 0) report_and_exit(report_fd, errno);
      ::close(fd);
    }
  }
  // Nothing from descriptor 3 up reaches the program; the report pipe moves to 3 and
  // closes at the exec.
  if (report_fd != 3) {
    if (::dup3(report_fd, 3, O_CLOEXEC) < 0) report_and_exit(report_fd, errno);
    report_fd = 3;
  }
  ::closefrom(4);
  const RunAs& user = *plan.run_as;
  if (::setgroups(user.groups.size(), user.groups.data()) != 0) report_and_exit(report_fd, errno);
  if (::setgid(user.gid) != 0) report_and_exit(report_fd, errno);
  if (::setuid(user.uid) != 0) report_and_exit(report_fd, errno);
  if (plan.working_dir && ::chdir(plan.working_dir->c_str()) != 0) report_and_exit(report_fd, errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // As execvp: a missing entry or one denied goes on to the next; any other error stops.
  int error = ENOENT;
  bool denied = false;
  for (const char* candidate : s.candidates) {
    ::execve(candidate, s.argv, plan.envp);
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV && error != ETIMEDOUT) {
      report_and_exit(report_fd, error);
    }
  }
  report_and_exit(report_fd, denied ? EACCES : error);
}

// posix_spawn cannot change the user: a child with one is forked, and reports a failure
// of any step before its exec through a pipe, so that the caller sees it as a start error.
Result<pid_t, IoError> fork_child(const SpawnPlan& plan, char* const* argv) {
  if (plan.program.empty()) return Err(IoError::from_errno(ENOENT));
  const std::vector<std::string> paths = exec_candidates(plan.program);
  std::vector<const char*> candidates;
  for (const auto& p : paths) candidates.push_back(p.c_str());
  OV_ASSIGN_OR_RETURN(Pipe report, make_pipe());

  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) run_forked_child(ForkedSteps{plan, argv, candidates, report.write.get()});
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Err(IoError::from_errno(fork_error));

  report.write.reset();
  int code = 0;
  std::size_t got = 0;
  while (got < sizeof code) {
    const ssize_t n = ::read(report.read.get(), reinterpret_cast<char*>(&code) + got, sizeof code - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return pid;  // the pipe closed at the exec
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return Err(IoError::from_errno(got == sizeof code ? code : EIO));
}

Result<pid_t, IoError> spawn_child(const SpawnPlan& plan) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(plan.program.c_str()));
  for (const auto& arg : plan.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  if (plan.run_as) return fork_child(plan, argv.data());

  SpawnSetup setup;
  auto* actions = setup.actions();
  int rc = 0;
  auto step = [&rc](int r) {
    if (rc == 0) rc = r;
  };
  for (int target = 0; target < 3; ++target) {
    if (plan.stdio[target] >= 0) {
      step(::posix_spawn_file_actions_adddup2(actions, plan.stdio[target], target));
    } else {
      step(::posix_spawn_file_actions_addopen(actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0));
    }
  }
  if (plan.working_dir) {
    step(::posix_spawn_file_actions_addchdir_np(actions, plan.working_dir->c_str()));
  }
  // Descriptors that a library opened without close-on-exec do not reach the child either.
  step(::posix_spawn_file_actions_addclosefrom_np(actions, 3));

  auto* attr = setup.attr();
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (plan.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    step(::posix_spawnattr_setpgroup(attr, 0));
  }
  sigset_t empty;
  sigemptyset(&empty);
  step(::posix_spawnattr_setsigmask(attr, &empty));
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  step(::posix_spawnattr_setsigdefault(attr, &defaults));
  step(::posix_spawnattr_setflags(attr, flags));
  if (rc != 0) return Err(IoError::from_errno(rc));

  pid_t pid = -1;
  rc = ::posix_spawnp(&pid, plan.program.c_str(), actions, attr, argv.data(), plan.envp);
  if (rc != 0) return Err(IoError::from_errno(rc));
  return pid;
}

Result<pid_t, IoError> spawn(const ProcessRequest& request, const Pipe* stdin_pipe, const Pipe& out,
                             const Pipe& err) {
  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  char** env = environ;
  if (!request.env_changes.empty()) {
    env_entries = child_environment(request.env_changes);
    for (auto& entry : env_entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    env = envp.data();
  }
  const SpawnPlan plan{.program = request.program,
                       .args = request.args,
                       .envp = env,
                       .stdio = {stdin_pipe ? stdin_pipe->read.get() : -1, out.write.get(), err.write.get()},
                       .working_dir = request.working_dir ? &*request.working_dir : nullptr,
                       .own_group = in_own_group(request),
                       .run_as = request.run_as ? &*request.run_as : nullptr};
  return spawn_child(plan);
}

// Reads what `fd` has now into `sink`; false at its end. Stops early once `sink` holds more
// than `cap` bytes.
Result<bool, IoError> drain(int fd, std::string& sink, const std::optional<std::size_t>& cap) {
  char buf[65536];
  for (;;) {
    if (cap && sink.size() > *cap) return true;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return Err(IoError::last_os_error());
  }
}

int poll_timeout_ms(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so that the poll does not wake just before the deadline.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

}  // namespace

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
    out.core_dumped = WCOREDUMP(status);
  }
  return out;
}

std::string ExitStatus::describe() const {
  if (code) return "exit status: " + std::to_string(*code);
  if (signal) {
    std::string out = "signal: " + std::to_string(*signal);
    if (const char* name = signal_name(*signal)) out += std::string(" (") + name + ")";
    if (core_dumped) out += " (core dumped)";
    return out;
  }
  return "unrecognised wait status";
}

Result<ProcessOutput, IoError> run_process(const ProcessRequest& request) {
  auto run = run_process_staged(request);
  if (!run) return Err(std::move(run).error().error);
  return std::move(run).value();
}

Result<ProcessOutput, ProcessFailure> run_process_staged(const ProcessRequest& request) {
  OV_TRY(at(ProcessStage::start, check_request(request)));
  std::optional<Pipe> in;
  if (request.stdin_bytes) {
    OV_ASSIGN_OR_RETURN(Pipe p, at(ProcessStage::start, make_pipe()));
    in = std::move(p);
  }
  OV_ASSIGN_OR_RETURN(Pipe out, at(ProcessStage::start, make_pipe()));
  OV_ASSIGN_OR_RETURN(Pipe err, at(ProcessStage::start, make_pipe()));

  const auto started = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (request.timeout) deadline = started + *request.timeout;

  OV_ASSIGN_OR_RETURN(pid_t pid, at(ProcessStage::start, spawn(request, in ? &*in : nullptr, out, err)));
  Child child(pid, in_own_group(request));

  // The parent keeps only its own ends, so each pipe ends when the child's side closes.
  if (in) in->read.reset();
  out.write.reset();
  err.write.reset();
  for (const Fd* fd : {&out.read, &err.read}) OV_TRY(at(ProcessStage::start, set_nonblocking(fd->get())));
  Fd stdin_fd;
  std::string_view to_write;
  if (in) {
    stdin_fd = std::move(in->write);
    OV_TRY(at(ProcessStage::start, set_nonblocking(stdin_fd.get())));
    to_write = *request.stdin_bytes;
    if (to_write.empty()) stdin_fd.reset();
  }

  ProcessOutput result;
  Fd& stdout_fd = out.read;
  Fd& stderr_fd = err.read;
  while (!result.output_exceeded && (stdout_fd.open() || stderr_fd.open() || stdin_fd.open())) {
    pollfd fds[3];
    nfds_t count = 0;
    Fd* owners[3];
    std::string* sinks[3];
    auto watch = [&](Fd& fd, short events, std::string* sink) {
      if (!fd.open()) return;
      fds[count] = pollfd{fd.get(), events, 0};
      owners[count] = &fd;
      sinks[count] = sink;
      ++count;
    };
    watch(stdout_fd, POLLIN, &result.stdout_bytes);
    watch(stderr_fd, POLLIN, &result.stderr_bytes);
    watch(stdin_fd, POLLOUT, nullptr);

    const int ready = ::poll(fds, count, poll_timeout_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Err(ProcessFailure{ProcessStage::read, IoError::last_os_error()});
    }
    if (ready == 0) {
      if (deadline && Clock::now() >= *deadline) {
        result.timed_out = true;
        break;
      }
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      Fd& fd = *owners[i];
      if (sinks[i]) {
        OV_ASSIGN_OR_RETURN(bool more, at(ProcessStage::read, drain(fd.get(), *sinks[i], request.output_cap)));
        if (request.output_cap && sinks[i]->size() > *request.output_cap) {
          sinks[i]->resize(*request.output_cap);
          result.output_exceeded = true;
          break;
        }
        if (!more) fd.reset();
        continue;
      }
      // Standard input: write what the pipe takes; a child that stopped reading ends it.
      if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        fd.reset();
        continue;
      }
      const ssize_t n = write_without_sigpipe(fd.get(), to_write.data(), to_write.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        fd.reset();  // EPIPE and the like: the child does not want the rest
        continue;
      }
      to_write.remove_prefix(static_cast<std::size_t>(n));
      if (to_write.empty()) fd.reset();
    }
  }

  if (!result.timed_out && !result.output_exceeded && deadline) {
    // The pipes are closed but the child may still run: wait for it until the deadline.
    for (;;) {
      OV_ASSIGN_OR_RETURN(std::optional<int> status, at(ProcessStage::wait, child.try_wait()));
      if (status) {
        result.status = ExitStatus::from_wait_status(*status);
        return result;
      }
      if (Clock::now() >= *deadline) {
        result.timed_out = true;
        break;
      }
      const auto pause = std::min<Clock::duration>(*deadline - Clock::now(), std::chrono::milliseconds(5));
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(pause).count();
      const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      ::nanosleep(&ts, nullptr);
    }
  }
  if (result.timed_out || result.output_exceeded) child.kill();
  OV_ASSIGN_OR_RETURN(int status, at(ProcessStage::wait, child.wait()));
  result.status = ExitStatus::from_wait_status(status);
  return result;
}

// ---- Long-lived children ----

// Writes to a pipe without letting SIGPIPE end the daemon when the child has gone: the
// signal is blocked on this thread for the write and a SIGPIPE it raised is consumed.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

ExitStatus ExitStatus::from_siginfo(const siginfo_t& info) {
  ExitStatus out;
  switch (info.si_code) {
    case CLD_EXITED:
      out.code = info.si_status;
      break;
    case CLD_KILLED:
      out.signal = info.si_status;
      break;
    case CLD_DUMPED:
      out.signal = info.si_status;
      out.core_dumped = true;
      break;
    default:
      break;
  }
  return out;
}

Result<LongLivedChild, IoError> spawn_long_lived_process(const LongLivedProcessRequest& request) {
  bool bad = has_nul(request.program);
  for (const auto& arg : request.args) bad = bad || has_nul(arg);
  for (const auto& entry : request.environment) bad = bad || has_nul(entry);
  if (bad) return Err(IoError::other("nul byte found in provided data"));

  // The parent's end of each piped descriptor: the write end for input, the read end for output.
  std::optional<Pipe> pipes[3];
  const ChildStdio modes[3] = {request.stdin_mode, request.stdout_mode, request.stderr_mode};
  int child_ends[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != ChildStdio::pipe) continue;
    OV_ASSIGN_OR_RETURN(Pipe p, make_pipe());
    pipes[i] = std::move(p);
    child_ends[i] = i == 0 ? pipes[i]->read.get() : pipes[i]->write.get();
  }

  std::vector<std::string> env_entries = request.environment;
  std::vector<char*> envp;
  for (auto& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const SpawnPlan plan{.program = request.program,
                       .args = request.args,
                       .envp = envp.data(),
                       .stdio = {child_ends[0], child_ends[1], child_ends[2]},
                       .own_group = true};
  OV_ASSIGN_OR_RETURN(pid_t pid, spawn_child(plan));

  LongLivedChild child;
  child.pid = pid;
  if (pipes[0]) child.stdin_fd = std::move(pipes[0]->write);
  if (pipes[1]) child.stdout_fd = std::move(pipes[1]->read);
  if (pipes[2]) child.stderr_fd = std::move(pipes[2]->read);
  return child;  // the child's ends close with `pipes`
}

}  // namespace ov

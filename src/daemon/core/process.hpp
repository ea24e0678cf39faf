// The one process runner: every outside program the daemon starts goes through run_process, or
// spawn_long_lived_process (below) for a child that outlives the call.
//
// Contract:
// - The program is started directly with `args` (never through a shell). A program without
//   a slash is looked up along the daemon's own PATH (an environment change of PATH affects
//   the child, not the lookup); one with a slash is a path, relative to `working_dir` when
//   that is given.
// - The child starts in `working_dir` when given (else the daemon's), with the daemon's
//   environment plus `env_changes`, standard input from /dev/null or fed `stdin_bytes`, and
//   standard output and error each on a pipe. Signals ignored or blocked by the daemon
//   (SIGPIPE) are back to their defaults in the child; no other descriptor is inherited.
// - Both outputs are read together until their end, so a child that fills one pipe while
//   the other is unread never stalls, then the child is reaped. Output is kept whole, as raw
//   bytes: decode it with decode_utf8_lossy.
// - With a `timeout`, the child runs in its own process group; when the time is up the
//   whole group (grandchildren too) gets SIGKILL, the child is reaped and `timed_out` is set.
//   Without one, the call waits as long as the child (and whatever holds its pipes) lives.
// - With an `output_cap`, a child that writes more than that many bytes to either stream is
//   treated like one past its deadline: its process group gets SIGKILL, it is reaped and
//   `output_exceeded` is set (each stream then holds at most the cap).
// - A start failure (missing program or directory, no permission, a NUL byte in a text) or
//   a failure to read or wait is an IoError with the system's text; the child is then
//   killed and reaped. Any exit status is a success of run_process. run_process_staged
//   also says at which stage the failure came.
// - With `run_as`, the child drops to that user before anything of the request is reached:
//   it sets the supplementary groups, then the group, then the user id (each checked), and
//   only then enters `working_dir` and starts the program, with that user's rights. Code
//   from a folder another user owns is started this way, never as root. A step the system
//   refuses is a start failure with its text. Everything else (environment, descriptors,
//   signals, process group, the PATH rule, tried with that user's rights) is as without it.
// Thread-safe: keeps no state; descriptors are close-on-exec from creation.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <optional>
#include <sys/types.h>
#include <utility>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/result.hpp"

namespace ov {

// How a child ended.
struct ExitStatus {
  std::optional<int> code;    // set when it exited normally
  std::optional<int> signal;  // set when a signal ended it
  bool core_dumped = false;

  // From the status word of waitpid.
  static ExitStatus from_wait_status(int status);
  // From what waitid reported for an ended child (si_code CLD_EXITED, CLD_KILLED, CLD_DUMPED).
  static ExitStatus from_siginfo(const siginfo_t& info);

  bool success() const { return code == 0; }
  // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string describe() const;
  bool operator==(const ExitStatus&) const = default;
};

// A descriptor closed on destruction.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// An environment change: set `name` to `value`, or remove it when `value` is none.
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
};

// The user a child runs as.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups{};  // supplementary groups, the primary one included or not
};

struct ProcessRequest {
  std::string program{};
  std::vector<std::string> args{};  // argv[1..]; argv[0] is `program`
  std::optional<std::string> working_dir{};
  std::vector<EnvChange> env_changes{};
  std::optional<std::string> stdin_bytes{};  // none: /dev/null
  std::optional<std::chrono::milliseconds> timeout{};
  std::optional<std::size_t> output_cap{};  // bytes per stream
  std::optional<RunAs> run_as{};            // none: the daemon's own user
};

struct ProcessOutput {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool timed_out = false;  // the deadline passed and the process group was killed
  bool output_exceeded = false;  // a stream passed the output cap and the group was killed
};

// Where a run failed: starting the child (pipes, spawn), reading its output, or reaping it.
enum class ProcessStage { start, read, wait };

struct ProcessFailure {
  ProcessStage stage;
  IoError error;
};

Result<ProcessOutput, IoError> run_process(const ProcessRequest& request);
Result<ProcessOutput, ProcessFailure> run_process_staged(const ProcessRequest& request);

// ---- Long-lived children ----
//
// A child that outlives the call that starts it (an interactive shell): started with the
// same set-up as run_process (argv directly, lookup along the daemon's PATH, pipe ends
// close-on-exec and above descriptor 2, nothing from descriptor 3 up inherited, signal mask
// and dispositions back to their defaults), always as the leader of its own process group
// so that the whole group can be killed, and with exactly the environment given. Nothing
// reaps it: the caller owns the pid and must kill and wait for it.

// One write(2) of at most `size` bytes with SIGPIPE blocked on this thread for the call and
// a SIGPIPE it raised consumed: a reader that has gone gives EPIPE, never the signal.
// Returns what write(2) returned, with errno kept.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size);

enum class ChildStdio { null, pipe };  // /dev/null, or a pipe whose other end the parent keeps

struct LongLivedProcessRequest {
  std::string program{};
  std::vector<std::string> args{};         // argv[1..]
  std::vector<std::string> environment{};  // the child's whole environment, "NAME=value"
  ChildStdio stdin_mode = ChildStdio::pipe;
  ChildStdio stdout_mode = ChildStdio::pipe;
  ChildStdio stderr_mode = ChildStdio::null;
};

struct LongLivedChild {
  pid_t pid = -1;    // also its process group id
  OwnedFd stdin_fd;  // the parent's ends of the piped descriptors; closed when not piped
  OwnedFd stdout_fd;
  OwnedFd stderr_fd;
};

// A start failure (missing program, no permission, a NUL byte) is an IoError with the
// system's text; no process is left behind then.
Result<LongLivedChild, IoError> spawn_long_lived_process(const LongLivedProcessRequest& request);

}  // namespace ov

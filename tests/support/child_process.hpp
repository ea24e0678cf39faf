// Runs a program as a real child process for tests: argv and environment given exactly,
// optional working directory, standard output and error captured.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace ov::test {

struct ProgramResult {
  int exit_code = -1;    // -1 when ended by a signal
  int term_signal = 0;   // the signal that ended it, else 0
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& cwd = "");
  ~ChildProcess();  // kills and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Reads output until standard output contains `text` (true) or the child closes its
  // output or the time runs out (false).
  bool wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout);
  // Waits for the child to end (SIGKILL after `timeout`) and returns everything it wrote.
  ProgramResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Sends `sig`, then waits.
  ProgramResult kill(int sig);

 private:
  bool pump(int timeout_ms);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<ProgramResult> done_;
  std::string out_;
  std::string err_;
};

ProgramResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& cwd = "");

}  // namespace ov::test

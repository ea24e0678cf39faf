// The shared command runners. Each starts the program directly (never through a shell),
// with standard input on /dev/null, drains standard output and standard error together
// and folds every problem into a text result. All but run_command_with_deadline wait
// without a time-out.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ov {

struct CommandResult {
  bool success = false;
  std::string text;  // the output on success, why it failed otherwise
  // The program could not be started at all (missing, not executable): `text` is then
  // "unable to run {program}: {reason}".
  bool start_failed = false;
  bool operator==(const CommandResult&) const = default;
};

CommandResult run_command_blocking(const std::string& program, const std::vector<std::string>& args);
CommandResult run_command_in_dir_blocking(const std::string& program, const std::vector<std::string>& args,
                                          const std::string& dir);
// As run_command_blocking (same texts), in `working_dir` when given, but bounded: when the
// program has not exited after `deadline`, its process group gets SIGKILL, is reaped, and
// the run fails with "{program} did not exit within {seconds} seconds and was killed".
// With a `user`, the program runs as that user (its uid, primary group and groups from its
// password entry), with HOME, USER and LOGNAME from the entry and the rest of the
// environment as for any child; a user without an entry is a start failure ("unable to
// run {program}: no user with uid {uid}"), never a run as the daemon's own user.
CommandResult run_command_with_deadline(const std::string& program, const std::vector<std::string>& args,
                                        std::chrono::seconds deadline,
                                        const std::optional<std::string>& working_dir = std::nullopt,
                                        const std::optional<uid_t>& user = std::nullopt);
CommandResult run_systemctl_blocking(const std::string& systemctl_bin, const std::vector<std::string>& args);
// Succeeds whatever the exit status: the output, else "exit-<code>".
CommandResult run_systemctl(const std::string& systemctl_bin, const std::vector<std::string>& args);
std::string command_result_text(CommandResult result);

}  // namespace ov

// The shared command runners. Each starts the program directly (never through a shell),
// with standard input on /dev/null, drains standard output and standard error together,
// waits without a time-out and folds every problem into a text result.
#pragma once

#include <string>
#include <vector>

namespace ov {

struct CommandResult {
  bool success = false;
  std::string text;  // the output on success, why it failed otherwise
  bool operator==(const CommandResult&) const = default;
};

CommandResult run_command_blocking(const std::string& program, const std::vector<std::string>& args);
CommandResult run_command_in_dir_blocking(const std::string& program, const std::vector<std::string>& args,
                                          const std::string& dir);
CommandResult run_systemctl_blocking(const std::string& systemctl_bin, const std::vector<std::string>& args);
// Succeeds whatever the exit status: the output, else "exit-<code>".
CommandResult run_systemctl(const std::string& systemctl_bin, const std::vector<std::string>& args);
std::string command_result_text(CommandResult result);

}  // namespace ov

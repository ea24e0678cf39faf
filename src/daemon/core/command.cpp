/*
 * Runs external programs through run_process and folds each outcome into a CommandResult. A
 * program that cannot start gives an "unable to run" text with start_failed set. A time-out or a
 * non-zero exit is a failure, and a clean exit gives its trimmed output. The public runners differ
 * only in how they fill the ProcessRequest (working directory, deadline, run-as account and
 * environment) before run_blocking reads the outcome; run_systemctl reads the output the same way
 * but never looks at the exit status.
 */
#include "daemon/core/command.hpp"

#include "common/text.hpp"
#include "daemon/core/process.hpp"
#include "daemon/core/user_account.hpp"

namespace ov {

namespace {

// Both leave start_failed false; only unable_to_run sets it, so callers can tell "could not start"
// from "ran and failed".
CommandResult success(std::string text) { return CommandResult{true, std::move(text), false}; }
CommandResult failure(std::string text) { return CommandResult{false, std::move(text), false}; }

// A finished run's two outputs, decoded lossily and trimmed of Unicode white space.
struct Texts {
  std::string out;
  std::string err;
};

// Lossy decoding means invalid UTF-8 never fails a run, and trimming means output made only of
// white space counts as empty, so the choices below fall through to the next text.
Texts decoded_texts(const ProcessOutput& output) {
  return Texts{std::string(trim_unicode_white_space(decode_utf8_lossy(output.stdout_bytes))),
               std::string(trim_unicode_white_space(decode_utf8_lossy(output.stderr_bytes)))};
}

CommandResult unable_to_run(const std::string& program, const IoError& error) {
  return CommandResult{false, "unable to run " + program + ": " + error.display(), true};
}

// The order of choice: on a non-zero exit, the standard error text, else the described status; on
// success, standard output, then standard error, then the literal "ok", so a silent program still
// returns non-empty text.
CommandResult run_blocking(const ProcessRequest& request) {
  auto run = run_process(request);
  if (!run) return unable_to_run(request.program, run.error());
  const ProcessOutput& output = run.value();
  // Checked before the exit status, since a killed process's status says nothing about the
  // program; the time-out is reported in whole seconds.
  if (output.timed_out) {
    return failure(request.program + " did not exit within " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*request.timeout).count()) +
                   " seconds and was killed");
  }
  Texts texts = decoded_texts(output);
  if (!output.status.success()) {
    if (!texts.err.empty()) return failure(std::move(texts.err));
    return failure(request.program + " exited with status " + output.status.describe());
  }
  if (!texts.out.empty()) return success(std::move(texts.out));
  if (!texts.err.empty()) return success(std::move(texts.err));
  return success("ok");
}

}  // namespace

CommandResult run_command_blocking(const std::string& program, const std::vector<std::string>& args) {
  return run_blocking(ProcessRequest{.program = program, .args = args});
}

CommandResult run_command_in_dir_blocking(const std::string& program, const std::vector<std::string>& args,
                                          const std::string& dir) {
  return run_blocking(ProcessRequest{.program = program, .args = args, .working_dir = dir});
}

CommandResult run_command_with_deadline(const std::string& program, const std::vector<std::string>& args,
                                        std::chrono::seconds deadline, const std::optional<std::string>& working_dir,
                                        const std::optional<uid_t>& user) {
  ProcessRequest request{.program = program,
                         .args = args,
                         .working_dir = working_dir,
                         .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline)};
  if (user) {
    // The lookup fails at two levels: the lookup itself failing (the error) and succeeding with no
    // entry (an empty optional), hence the check of *account and the double dereference below.
    auto account = find_user_account(*user);
    if (!account) return unable_to_run(program, account.error());
    if (!*account) return unable_to_run(program, IoError::other("no user with uid " + std::to_string(*user)));
    auto run_as = run_as_account(**account);
    if (!run_as) return unable_to_run(program, run_as.error());
    // run_as and env_changes come from the same account, so the credentials and the login
    // variables agree.
    request.run_as = std::move(run_as).value();
    request.env_changes = login_environment(**account);
  }
  return run_blocking(request);
}

CommandResult run_systemctl_blocking(const std::string& systemctl_bin, const std::vector<std::string>& args) {
  return run_command_blocking(systemctl_bin, args);
}

// Only a start failure makes this fail; a time-out or non-zero status still succeeds. With no
// output at all, a status without an exit code reads as "exit-0".
CommandResult run_systemctl(const std::string& systemctl_bin, const std::vector<std::string>& args) {
  auto run = run_process(ProcessRequest{.program = systemctl_bin, .args = args});
  if (!run) return unable_to_run(systemctl_bin, run.error());
  Texts texts = decoded_texts(run.value());
  if (!texts.out.empty()) return success(std::move(texts.out));
  if (!texts.err.empty()) return success(std::move(texts.err));
  return success("exit-" + std::to_string(run.value().status.code.value_or(0)));
}

// Only a successful result with empty text becomes "unknown"; a failure keeps its text even when
// empty. Taken by value so the text can be moved out.
std::string command_result_text(CommandResult result) {
  if (result.success && result.text.empty()) return "unknown";
  return std::move(result.text);
}

}  // namespace ov

/*
 * Runs one chat turn through the agent's command-line program and turns its printed output into an
 * answer and a session id. run_ostrel_chat_turn checks that the program exists, refuses
 * option-like provider, model or session values, runs the child through run_process_staged with a
 * timeout and output cap, and maps each failing stage, the timeout, the cap and a non-zero exit to
 * a message error. Standard output then goes to filter_ostrel_chat_output, which drops the
 * program's own lines in place and picks up the first non-blank session id. An empty answer, or
 * "no-session" when a session was passed, is also an error.
 */
#include "daemon/gateway/cli_chat_turn.hpp"

#include <cstring>
#include <sys/stat.h>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"
#include "daemon/agent_config/provider_runtime.hpp"
#include "daemon/agent_config/runtime_interface.hpp"
#include "daemon/core/process.hpp"
#include "daemon/gateway/gateway_paths.hpp"

namespace ov::gateway {

namespace {

namespace ostrel = agent_config::ostrel;

// True when the line begins with any of the prefixes; an empty list gives false.
bool starts_with_any(std::string_view line, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (line.starts_with(p)) return true;
  }
  return false;
}

// True when any part occurs anywhere in the line, not only at its start.
bool contains_any(std::string_view line, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (line.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// True for a line made only of U+2500 (one or more).
bool is_horizontal_rule(std::string_view line) {
  // The rule character takes three bytes in UTF-8, so a 6-byte line of two rule characters passes,
  // while a 7-byte line fails on size before any slice is compared.
  constexpr std::string_view kRule = "\u2500";
  if (line.empty() || line.size() % kRule.size() != 0) return false;
  for (std::size_t i = 0; i < line.size(); i += kRule.size()) {
    if (line.substr(i, kRule.size()) != kRule) return false;
  }
  return true;
}

// The program's banner, prompts and bookkeeping, which never belong to the answer.
bool is_program_chrome(std::string_view line) {
  // Blank lines count as chrome, so the answer never holds an empty line.
  if (line.empty()) return true;
  // Matched by prefix only; the caller reads the session id before this check, so a line dropped
  // here can still supply it.
  if (starts_with_any(line, {"session_id:", "Runtime CWD:", "Goodbye!", "Query:", "Resume this session with:",
                             "Session:", "Duration:", "Messages:"})) {
    return true;
  }
  // Lines opening with any of these four characters are dropped whole, whatever text follows.
  if (starts_with_any(line, {"\u256D", "\u2570", "\u2502", "\u2726"})) return true;
  // These phrases are matched anywhere in the line, so any line containing one is dropped.
  if (contains_any(line, {"Ostrel Agent v", "Available Tools", "Available Skills", "Welcome to Ostrel Agent",
                          "Initializing agent", "ostrel --resume"})) {
    return true;
  }
  return is_horizontal_rule(line);
}

bool rejects_session_flag(std::string_view stderr_text) {
  // Lowercased first so the match ignores ASCII case; "Unknown Option" matches "unknown option".
  const std::string lower = ascii_lowercase(stderr_text);
  return contains_any(lower, {"unknown option", "unknown argument", "unrecognized option", "unexpected argument"});
}

DaemonError refused_argument(std::string_view flag, std::string_view value) {
  return DaemonError::message("Ostrel CLI argument for " + std::string(flag) + " begins with '-' and was refused: " +
                              std::string(value));
}

// The trimmed text, or none when it is absent or blank.
std::optional<std::string> trimmed_value(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Trimming uses Unicode white space, so a value of only spaces or tabs becomes none and its
  // argument is left out.
  std::string_view t = trim_unicode_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

OstrelChatTurnResult filter_ostrel_chat_output(std::string output) {
  // The answer is built in place in the output's own buffer: each kept line moves towards the
  // front, never past the line being read, so a large answer costs no second copy.
  std::string answer = is_valid_utf8(output) ? std::move(output) : decode_utf8_lossy(output);
  // The whole text is trimmed first, so leading and trailing blank runs are never read as lines.
  std::string_view rest = trim_unicode_white_space(answer);
  std::optional<std::string> active_session;
  std::size_t written = 0;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line has no line feed; npos empties rest and ends the loop.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    line = trim_unicode_white_space(line);
    // Only the first session line with a non-blank id is taken; one with a blank id leaves
    // active_session empty, so a later line may still fill it.
    if (!active_session && line.starts_with(ostrel::kSessionLinePrefix)) {
      std::string_view id = trim_unicode_white_space(line.substr(ostrel::kSessionLinePrefix.size()));
      if (!id.empty()) active_session = std::string(id);
    }
    // The chrome check runs after the session capture so that a dropped line can still supply the
    // id.
    if (is_program_chrome(line)) continue;
    // The separator goes before every kept line but the first, so no trailing line feed is left.
    // Writing stays behind reading because each consumed line was followed by its own line feed.
    if (written > 0) answer[written++] = '\n';
    // memmove, not memcpy, because source and destination overlap whenever no earlier line was
    // dropped.
    std::memmove(answer.data() + written, line.data(), line.size());
    written += line.size();
  }
  // Cuts off the unread remains of the original buffer.
  answer.resize(written);
  return OstrelChatTurnResult{std::move(answer), std::move(active_session)};
}

DResult<OstrelChatTurnResult> run_ostrel_chat_turn(const std::filesystem::path& program, std::string_view content,
                                                   std::string_view session_id,
                                                   const std::optional<std::string>& provider,
                                                   const std::optional<std::string>& model,
                                                   std::chrono::nanoseconds timeout) {
  struct stat st {};
  // Only existence is checked here; a file that cannot be run fails later at ProcessStage::start.
  if (::stat(program.c_str(), &st) != 0) {
    return Err(DaemonError::message("Ostrel CLI executable not found at '" + program.string() + "'."));
  }
  // A blank session id means a new session: no --resume is passed and the log shows the flag as
  // "none".
  const bool session_given = !trim_unicode_white_space(session_id).empty();
  const std::string_view session_flag = session_given ? "--resume" : "none";
  log::debug("Invoking Ostrel CLI chat turn",
             {log::field("session_id", session_id), log::field("session_flag", session_flag)});

  // Values that look like options would be read by the program as flags of their own.
  const std::optional<std::string> provider_arg = trimmed_value(provider);
  if (provider_arg && provider_arg->starts_with('-')) return Err(refused_argument("--provider", *provider_arg));
  const std::optional<std::string> model_arg = trimmed_value(model);
  if (model_arg && model_arg->starts_with('-')) return Err(refused_argument("-m", *model_arg));
  std::optional<std::string> resume_arg;
  if (session_given) {
    // The session id is checked and passed as given, not trimmed; only its blankness was judged on
    // the trimmed form.
    if (session_id.starts_with('-')) return Err(refused_argument("--resume", session_id));
    resume_arg = std::string(session_id);
  }
  ProcessRequest request{.program = program.string(),
                         .args = ostrel::chat_args(std::string(content), provider_arg, model_arg,
                                                                 resume_arg)};
  if (auto dir = agent_config::resolve_ostrel_chat_workdir()) request.working_dir = dir->string();
  // Rounded up to whole milliseconds, so a 1500 µs timeout becomes 2 ms rather than 1.
  request.timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  request.output_cap = kGatewayChildOutputCap;

  auto run = run_process_staged(request);
  if (!run) {
    const ProcessFailure& failure = run.error();
    // Each failing stage gets its own message, and every case of the switch returns.
    switch (failure.stage) {
      case ProcessStage::start:
        return Err(DaemonError::message("Failed to spawn Ostrel CLI at '" + program.string() +
                                        "': " + failure.error.display()));
      case ProcessStage::read:
        return Err(DaemonError::message("Failed to read Ostrel stdout: " + failure.error.display()));
      case ProcessStage::wait:
        return Err(DaemonError::message("Failed to wait on Ostrel CLI: " + failure.error.display()));
    }
  }
  ProcessOutput output = std::move(run).value();
  // Checked before the exit status, so a killed child reports the timeout or cap rather than its
  // exit code.
  if (output.timed_out) return Err(DaemonError::message("Ostrel chat turn timed out."));
  // The 16 MiB in the message is kGatewayChildOutputCap.
  if (output.output_exceeded) return Err(DaemonError::message("Ostrel CLI output exceeded 16 MiB."));

  if (!output.status.success()) {
    const std::string err_text = decode_utf8_lossy(output.stderr_bytes);
    const std::string_view err = trim_unicode_white_space(err_text);
    // An unknown-option complaint is read as a rejected --resume only when a session was passed.
    if (session_given && rejects_session_flag(err)) {
      return Err(DaemonError::message("Ostrel CLI rejected session flag candidate: " + std::string(err)));
    }
    // A status without an exit code is shown as -1.
    const int code = output.status.code.value_or(-1);
    return Err(DaemonError::message("Ostrel CLI exited with " + std::to_string(code) + ": " + std::string(err)));
  }

  auto [answer, active_session] = filter_ostrel_chat_output(std::move(output.stdout_bytes));

  // With a session passed, a filtered answer of exactly "no-session" means the flag was not
  // honoured.
  if (session_given && answer == "no-session") {
    return Err(DaemonError::message("Ostrel CLI did not honor the provided session flag"));
  }
  // Checked after the session test, so output made only of chrome fails here.
  if (answer.empty()) return Err(DaemonError::message("Ostrel chat turn produced no output."));
  log::debug("Ostrel CLI chat turn completed",
             {log::field("session_id", session_id), log::field("session_flag", session_flag),
              log::field("active_session_id", active_session.value_or(""))});
  return OstrelChatTurnResult{std::move(answer), std::move(active_session)};
}

}  // namespace ov::gateway

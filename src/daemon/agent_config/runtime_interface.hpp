// What the daemon sends to the agent runtime and relies on in return, in one place: the
// argument lists of its command-line program, the marker of the active session in a chat
// answer, the session id form, and the paths, members and event names of its local runs
// API. The callers (provider paths, chat turns, session look-ups, the runs client) build
// their requests from these and nothing else.
//
// The program is always run directly (never through a shell), in the working directory
// that resolve_ostrel_chat_workdir gives (provider_runtime.hpp); exit status 0 is success.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::agent_config::ostrel {

// ---- Command-line program -------------------------------------------------------------

// "config path" / "config env-path": the path of the runtime's config.yaml / .env on stdout.
inline constexpr std::string_view kConfigCommand = "config";
inline constexpr std::string_view kConfigPathSubcommand = "path";
inline constexpr std::string_view kConfigEnvPathSubcommand = "env-path";

inline std::vector<std::string> config_path_args(std::string_view subcommand) {
  return {std::string(kConfigCommand), std::string(subcommand)};
}

// "chat -q <content> [--provider <id>] [-m <model>] [--resume <session>]": the answer on
// stdout, with a line starting "Session:" followed by the active session id.
inline constexpr std::string_view kChatCommand = "chat";
inline constexpr std::string_view kChatQueryFlag = "-q";
inline constexpr std::string_view kChatProviderFlag = "--provider";
inline constexpr std::string_view kChatModelFlag = "-m";
inline constexpr std::string_view kChatResumeFlag = "--resume";
inline constexpr std::string_view kSessionLinePrefix = "Session:";

inline std::vector<std::string> chat_args(const std::string& content, const std::optional<std::string>& provider,
                                          const std::optional<std::string>& model,
                                          const std::optional<std::string>& resume_session) {
  std::vector<std::string> args{std::string(kChatCommand), std::string(kChatQueryFlag), content};
  if (provider) {
    args.emplace_back(kChatProviderFlag);
    args.push_back(*provider);
  }
  if (model) {
    args.emplace_back(kChatModelFlag);
    args.push_back(*model);
  }
  if (resume_session) {
    args.emplace_back(kChatResumeFlag);
    args.push_back(*resume_session);
  }
  return args;
}

// "sessions list": a session renamed to a cloud session id shows that id beside its own.
inline constexpr std::string_view kSessionsCommand = "sessions";
inline constexpr std::string_view kSessionsListSubcommand = "list";
inline std::vector<std::string> sessions_list_args() {
  return {std::string(kSessionsCommand), std::string(kSessionsListSubcommand)};
}

// "sessions list --source cli --limit 20": the newest session id first.
inline std::vector<std::string> recent_cli_sessions_args() {
  return {std::string(kSessionsCommand), std::string(kSessionsListSubcommand), "--source", "cli", "--limit", "20"};
}

// "-z <text>": creates a new session; its output is not used.
inline constexpr std::string_view kNewSessionFlag = "-z";
inline std::vector<std::string> new_session_args(const std::string& text) {
  return {std::string(kNewSessionFlag), text};
}

// "sessions rename <session> <cloud session id>".
inline constexpr std::string_view kSessionsRenameSubcommand = "rename";
inline std::vector<std::string> rename_session_args(const std::string& session_id,
                                                    const std::string& cloud_session_id) {
  return {std::string(kSessionsCommand), std::string(kSessionsRenameSubcommand), session_id, cloud_session_id};
}

// A session id: 8 digits, "_", 6 digits, "_", 6 lower-case hexadecimal digits
// ("20261212_153000_a1b2c3").
inline bool is_ostrel_session_id(std::string_view text) {
  if (text.size() != 22 || text[8] != '_' || text[15] != '_') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 15) continue;
    const bool digit = c >= '0' && c <= '9';
    if (i < 15 ? !digit : !(digit || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ---- Runs API -------------------------------------------------------------------------

// POST with a JSON run body; the reply's "run_id" names the run.
inline constexpr std::string_view kRunsPath = "/v1/runs";
inline constexpr std::string_view kRunIdMember = "run_id";

// GET: server-sent events whose "data: " lines carry JSON objects with an "event" member.
inline std::string run_events_path(std::string_view run_id) {
  return std::string(kRunsPath) + "/" + std::string(run_id) + "/events";
}
// POST with "choice".
inline std::string run_approval_path(std::string_view run_id) {
  return std::string(kRunsPath) + "/" + std::string(run_id) + "/approval";
}

inline constexpr std::string_view kEventDataPrefix = "data: ";
inline constexpr std::string_view kEventMember = "event";
inline constexpr std::string_view kMessageDeltaEvent = "message.delta";  // with "delta"
inline constexpr std::string_view kDeltaMember = "delta";
inline constexpr std::string_view kRunCompletedEvent = "run.completed";  // with "output"
inline constexpr std::string_view kOutputMember = "output";
inline constexpr std::string_view kRunFailedEvent = "run.failed";  // with "error"
inline constexpr std::string_view kErrorMember = "error";
inline constexpr std::string_view kApprovalRequestEvent = "approval.request";  // with "reason", "choices"
inline constexpr std::string_view kReasonMember = "reason";
inline constexpr std::string_view kChoicesMember = "choices";
inline constexpr std::string_view kChoiceMember = "choice";

}  // namespace ov::agent_config::ostrel

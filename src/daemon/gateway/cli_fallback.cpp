/*
 * Answers a turn through the command-line program and keeps the session bookkeeping in step.
 * session_for_turn picks the agent session to resume and logs, then moves past, each failing store
 * or lookup. run_gateway_turn_cli_fallback runs the chat turn with that session, strips echoed
 * directive blocks through strip_echoed_directive_lines, and logs the turn. When the program
 * reports a different session, it records that session in the map and makes a best-effort cloud
 * link. The cleaned text is returned, and only a failed run comes back as an error.
 */
#include "daemon/gateway/cli_fallback.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"
#include "daemon/cloud_link/authenticated_call.hpp"
#include "daemon/gateway/cli_chat_turn.hpp"
#include "daemon/gateway/log_detail.hpp"
#include "daemon/gateway/sessions.hpp"
#include "daemon/gateway/turn_cloud_calls.hpp"

namespace ov::gateway {

namespace {

// Either prefix opens an echoed directive block, which runs until a blank line or the context
// header.
constexpr std::string_view kDirectiveTags =
    "System directive: This session is associated with one or more application tags.";
constexpr std::string_view kDirectiveMemory =
    "Explicitly save or update your memory with the thread's new requirements";
// Header of an echoed context block, compared against the whole trimmed line.
constexpr std::string_view kContextHeader = "Associated application context:";

// Whole milliseconds on the turn clock (the steady clock's range keeps it far from overflow).
std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // A zero or negative span gives 0, so the unsigned cast below cannot wrap.
  if (elapsed <= std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The agent session to resume: the turn's own, the mapped or created one, the persistent
// one, or none (empty).
std::string session_for_turn(const cloud_messages::CloudGatewayTurn& turn, const std::filesystem::path& program,
                             const GatewayPaths& paths, const std::vector<log::Field>& ids) {
  // Copies the shared id fields and appends the extras, so each warning carries the turn and
  // session ids.
  auto with_ids = [&](std::vector<log::Field> more) {
    std::vector<log::Field> fields = ids;
    fields.insert(fields.end(), more.begin(), more.end());
    return fields;
  };
  std::optional<std::string> own;
  if (turn.ostrel_session_id) {
    std::string_view trimmed = trim_unicode_white_space(*turn.ostrel_session_id);
    // An id that begins with '-' after trimming is dropped with a warning, and a blank one is
    // dropped silently; either way the map lookup below decides.
    if (trimmed.starts_with('-')) {
      log::warn("Ignored the turn's Ostrel session id because it begins with '-'", ids);
    } else if (!trimmed.empty()) {
      own = std::string(trimmed);
    }
  }
  if (own) {
    // The turn's own id wins and is stored first; a failed store is only logged and the id is
    // still used.
    if (auto mapped = update_gateway_session_mapping(paths, turn.session_id, *own); !mapped) {
      log::warn("Failed to persist the legacy CLI Ostrel session mapping before fallback",
                with_ids({log::field("detail", log_detail(mapped.error().display()))}));
    }
    return *own;
  }
  // Without a usable id of its own, the map finds or creates the session for the cloud session id.
  auto resolved = resolve_or_create_ostrel_session(paths, turn.session_id, program);
  if (resolved) return std::move(resolved).value();
  log::warn("Failed to resolve local Ostrel session mapping; falling back to persistent gateway session",
            with_ids({log::field("detail", log_detail(resolved.error().display()))}));
  auto persistent = get_or_create_gateway_ostrel_session(paths, program);
  // If both lookups fail, the result is an empty id, which makes the chat turn start a new
  // session; this second failure is not logged.
  return persistent ? std::move(persistent).value() : std::string();
}

}  // namespace

DResult<std::string> run_gateway_turn_cli_fallback(const cloud_messages::CloudGatewayTurn& turn,
                                                   std::string_view device_id, const std::filesystem::path& program,
                                                   const GatewayTurnRuntimeSelection& selection,
                                                   std::chrono::nanoseconds timeout,
                                                   std::chrono::steady_clock::time_point turn_started,
                                                   const CloudSyncConfig& config, cloud_link::CloudBridgeState& state,
                                                   const GatewayPaths& paths) {
  const std::vector<log::Field> ids = {log::field("turn_id", turn.id), log::field("session_id", turn.session_id)};
  // The session lookup does not fail the turn; at worst it yields an empty id.
  const std::string session = session_for_turn(turn, program, paths, ids);
  OV_ASSIGN_OR_RETURN(OstrelChatTurnResult run, run_ostrel_chat_turn(program, turn.content, session,
                                                                     selection.provider, selection.model, timeout));
  const std::string& answer = run.first;
  const std::optional<std::string>& active_session = run.second;
  // Cleaning runs on the already filtered answer, and the cleaned text is what gets logged,
  // counted and returned.
  std::string cleaned = strip_echoed_directive_lines(answer);
  // response_chars counts the UTF-8 characters of the cleaned text, not its bytes.
  log::info("Ostrel completed local gateway turn execution (CLI fallback)",
            {log::field("device_id", device_id), log::field("turn_id", turn.id),
             log::field("session_id", turn.session_id), log::field("profile_id", turn.profile_id),
             log::field("profile_name", turn.profile_name), log::field("model_provider", turn.model_provider),
             log::field("model_name", turn.model_name), log::field("elapsed_ms", elapsed_ms_since(turn_started)),
             log::field("response_chars", utf8_char_count(cleaned))});
  // This debug line only notes that cleaning changed the text; the removed lines are not logged.
  if (cleaned != answer) log::debug("Stripped echoed internal application-memory directive from Ostrel output", ids);

  // Runs when the program reports a session other than the one passed, including when an empty id
  // was passed and "abc" came back.
  if (active_session && *active_session != session) {
    if (auto mapped = update_gateway_session_mapping(paths, turn.session_id, *active_session); !mapped) {
      std::vector<log::Field> fields = ids;
      fields.push_back(log::field("detail", log_detail(mapped.error().display())));
      log::warn("Failed to update gateway session mapping after turn", fields);
    }
    // The link is a convenience of the cloud's session view: its failure changes nothing here.
    (void)cloud_link::device_authenticated_cloud_call(config, state, [&](const std::string& credential) {
      return post_agent_session_sync(config, device_id, turn.session_id, *active_session, credential);
    });
  }
  return cleaned;
}

// Reads line by line with three flags. in_directive skips up to a blank line or the context
// header, in_context skips bracketed list items after the header, and in_bracket skips
// continuation lines until one contains ']'. For example, the header followed by "- [a", "b]" and
// "text" drops the first three lines and keeps "text".
std::string strip_echoed_directive_lines(std::string_view answer) {
  bool in_directive = false;
  bool in_context = false;
  bool in_bracket = false;
  std::vector<std::string_view> kept;
  std::string_view rest = answer;
  // more records whether a line feed followed, so a trailing line feed yields one final empty
  // line, and an empty answer is still read once.
  bool more = true;
  while (more) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    more = end != std::string_view::npos;
    rest = more ? rest.substr(end + 1) : std::string_view{};
    // CRLF endings lose their carriage return before trimming.
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view t = trim_unicode_white_space(line);

    // Matched by prefix on the trimmed line, so indented echoes are caught too.
    if (t.starts_with(kDirectiveTags) || t.starts_with(kDirectiveMemory)) {
      in_directive = true;
      continue;
    }
    if (in_directive) {
      // The blank line that ends a directive is dropped as well; the context header ends the
      // directive and opens a context block.
      if (t.empty()) {
        in_directive = false;
      } else if (t == kContextHeader) {
        in_context = true;
        in_bracket = false;
        in_directive = false;
      }
      continue;
    }
    if (t == kContextHeader) {
      in_context = true;
      in_bracket = false;
      continue;
    }
    if (in_context) {
      if (t.empty()) {
        in_context = false;
        in_bracket = false;
        continue;
      }
      if (in_bracket) {
        if (t.find(']') != std::string_view::npos) in_bracket = false;
        continue;
      }
      // An item that opens a bracket without closing it starts a multi-line item.
      if (t.starts_with("- [") || t.starts_with("[")) {
        in_bracket = t.find(']') == std::string_view::npos;
        continue;
      }
      // Any other non-blank line ends the context block and is kept.
      in_context = false;
    }
    // Kept lines keep their leading white space; only the end is trimmed.
    kept.push_back(trim_end_unicode_white_space(line));
  }

  std::string out;
  bool pending_blank = false;
  for (std::string_view line : kept) {
    if (line.empty()) {
      // Blank lines before any text are dropped, and later ones collapse into one blank line.
      // Trailing ones leave no output because the flag is used only before a following line.
      pending_blank = !out.empty();
      continue;
    }
    // For example, "a", "", "" and "b" become "a\n\nb".
    if (!out.empty()) out += pending_blank ? "\n\n" : "\n";
    pending_blank = false;
    out.append(line);
  }
  return out;
}

}  // namespace ov::gateway

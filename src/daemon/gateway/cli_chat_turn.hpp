// One chat turn through the agent runtime's command-line program.
//
// run_ostrel_chat_turn starts `<program> chat -q <content> [--provider <provider>]
// [-m <model>] [--resume <session id>]` (provider and model trimmed and left out when blank;
// the session id as given, left out when blank) in the runtime's chat working directory,
// with standard input on /dev/null. The run is bounded by `timeout` and by 16 MiB per output
// stream; past either the child's process group is killed. A provider, model or session id
// that begins with "-" is refused before anything starts. On exit 0 the answer and session id
// are what filter_ostrel_chat_output reads from the standard output. Every failure is a
// message error with the program's own wording.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/core/error.hpp"

namespace ov::gateway {

// The answer text and the active session id the program reported.
using OstrelChatTurnResult = std::pair<std::string, std::optional<std::string>>;

// The program's standard output read as a chat answer: the text (invalid UTF-8 replaced)
// without the program's banner, prompts, bookkeeping and blank lines, each kept line trimmed
// of white space, joined by line feeds; and the id of the first "Session:" line whose id is
// not blank, trimmed. A filtered answer passes through again unchanged, with no session id.
OstrelChatTurnResult filter_ostrel_chat_output(std::string output);

DResult<OstrelChatTurnResult> run_ostrel_chat_turn(const std::filesystem::path& program, std::string_view content,
                                                   std::string_view session_id,
                                                   const std::optional<std::string>& provider,
                                                   const std::optional<std::string>& model,
                                                   std::chrono::nanoseconds timeout);

}  // namespace ov::gateway

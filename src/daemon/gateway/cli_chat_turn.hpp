// One chat turn through the agent runtime's command-line program: "chat -q <content>", with
// "--provider", "-m" and "--resume" only when given and not blank, killed at the time-out.
// Returns the answer and the agent session id the program reported, if any.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "daemon/core/error.hpp"

namespace ov::gateway {

struct OstrelChatTurnResult {
  std::string answer;
  std::optional<std::string> active_session_id;
};

DResult<OstrelChatTurnResult> run_ostrel_chat_turn(const std::string& program, const std::string& content,
                                                   const std::string& session_id,
                                                   const std::optional<std::string>& provider,
                                                   const std::optional<std::string>& model,
                                                   std::chrono::nanoseconds timeout);

}  // namespace ov::gateway

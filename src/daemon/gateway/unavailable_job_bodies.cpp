// Job bodies that this build does not carry yet: each fails, so the job is reported failed.
#include "daemon/gateway/cli_chat_turn.hpp"

namespace ov::gateway {

DResult<OstrelChatTurnResult> run_ostrel_chat_turn(const std::string&, const std::string&, const std::string&,
                                                   const std::optional<std::string>&,
                                                   const std::optional<std::string>&, std::chrono::nanoseconds) {
  return Err(DaemonError::message("create-ostrel-session is not available in this build"));
}

}  // namespace ov::gateway

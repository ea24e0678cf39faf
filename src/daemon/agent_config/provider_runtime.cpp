#include "daemon/agent_config/provider_runtime.hpp"

namespace ov::agent_config {

// This build knows no working directory of the runtime: its program runs in the daemon's.
std::optional<std::filesystem::path> resolve_ostrel_chat_workdir() { return std::nullopt; }

}  // namespace ov::agent_config

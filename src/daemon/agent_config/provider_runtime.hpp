// How the daemon finds the agent runtime's files through its command-line program.
//
// resolve_ostrel_chat_workdir: the working directory for every run of the runtime's
// command-line program, or none when the child keeps the daemon's own.
#pragma once

#include <filesystem>
#include <optional>

namespace ov::agent_config {

std::optional<std::filesystem::path> resolve_ostrel_chat_workdir();

}  // namespace ov::agent_config

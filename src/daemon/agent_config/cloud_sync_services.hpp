// What the cloud sync cycle uses of the agent configuration: the managed MCP repair and the
// effective provider state with its telemetry projections.
//
// This build has no managed MCP servers yet: the repair changes nothing.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon/agent_config/provider_runtime.hpp"
#include "daemon/agent_config/provider_state.hpp"
#include "daemon/cloud_messages/provider_telemetry.hpp"
#include "daemon/core/error.hpp"

namespace ov::agent_config {

struct ManagedMcpRepairOutcome {
  std::vector<std::string> repaired_files;
  std::vector<std::string> warnings;
};

DResult<ManagedMcpRepairOutcome> repair_managed_mcp_prompt_and_skill(const std::filesystem::path& setup_root);

}  // namespace ov::agent_config

#include "daemon/agent_config/cloud_sync_services.hpp"

namespace ov::agent_config {

DResult<ManagedMcpRepairOutcome> repair_managed_mcp_prompt_and_skill(const std::filesystem::path&) {
  return ManagedMcpRepairOutcome{};
}

}  // namespace ov::agent_config

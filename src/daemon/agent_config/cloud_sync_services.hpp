// What the cloud sync cycle uses of the agent configuration: the managed MCP repair
// (mcp_repair.hpp) and the effective provider state with its telemetry projections
// (provider_runtime.hpp, provider_state.hpp).
#pragma once

#include "daemon/agent_config/mcp_repair.hpp"
#include "daemon/agent_config/provider_runtime.hpp"
#include "daemon/agent_config/provider_state.hpp"

// A turn answered by the runtime's command-line program when its runs API could not serve
// it.
//
// The run continues the agent session of the cloud chat session: the turn's own agent
// session id (recorded in the session map first; one that begins with "-" is ignored with a
// warning), else the mapped, listed or newly created session, else the persistent gateway
// session, else none. The answer comes back cleaned of echoed internal directives. When the
// program reports another active session, that session is mapped and linked in the cloud
// (through the credential handling on the in-memory bridge state); a failed link is dropped
// without a log and never queued. A failed run is returned for the driver to report.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "daemon/cloud_link/bridge_state.hpp"
#include "daemon/cloud_messages/gateway_claim.hpp"
#include "daemon/core/config.hpp"
#include "daemon/core/error.hpp"
#include "daemon/gateway/gateway_paths.hpp"
#include "daemon/gateway/runtime_selection.hpp"

namespace ov::gateway {

// `turn_started` is the turn clock of the driver (elapsed time is logged from it).
DResult<std::string> run_gateway_turn_cli_fallback(const cloud_messages::CloudGatewayTurn& turn,
                                                   std::string_view device_id, const std::filesystem::path& program,
                                                   const GatewayTurnRuntimeSelection& selection,
                                                   std::chrono::nanoseconds timeout,
                                                   std::chrono::steady_clock::time_point turn_started,
                                                   const CloudSyncConfig& config, cloud_link::CloudBridgeState& state,
                                                   const GatewayPaths& paths);

// The answer without the internal application-memory directives and application-context
// blocks that the agent sometimes echoes; kept lines lose trailing white space only, blank
// lines are dropped at both ends and runs of them reduced to one.
std::string strip_echoed_directive_lines(std::string_view answer);

}  // namespace ov::gateway

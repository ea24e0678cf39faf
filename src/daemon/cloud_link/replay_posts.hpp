// The signed reports that the outbox replays: gateway turn chunks and completions, the
// remote job's terminal status and the support-bundle upload. Identifiers are
// percent-encoded into the paths.
//
// The chunk, completion and upload calls take the credential and leave the bridge state
// alone (run them inside device_authenticated_cloud_call); post_job_terminal_state carries
// that credential handling itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/cloud_link/bridge_state.hpp"
#include "daemon/cloud_link/signed_request.hpp"
#include "daemon/cloud_messages/gateway_output.hpp"
#include "daemon/cloud_messages/remote_job.hpp"
#include "daemon/core/config.hpp"
#include "daemon/core/error.hpp"

namespace ov::cloud_link {

// POST .../gateway-turns/{turn}/chunks; any reply below 400 is success, its body unread.
CloudResult<void> post_gateway_turn_chunk(const CloudSyncConfig& config, std::string_view device_id,
                                          std::string_view turn_id,
                                          const cloud_messages::StreamGatewayTurnChunkRequest& chunk,
                                          std::string_view credential);

// POST .../gateway-turns/{turn}/complete; any reply below 400 is success, its body unread.
CloudResult<void> complete_gateway_turn(const CloudSyncConfig& config, std::string_view device_id,
                                        std::string_view turn_id,
                                        const cloud_messages::CompleteGatewayTurnRequest& completion,
                                        std::string_view credential);

// POST .../support-bundles/ingest; the reply must be one JSON value (of any kind), dropped.
CloudResult<void> upload_support_bundle(const CloudSyncConfig& config, std::string_view device_id,
                                        const cloud_messages::SupportBundleIngestRequest& bundle,
                                        std::string_view credential);

// POST .../jobs/{job}/device-status with the job's terminal state, inside the credential
// handling of device_authenticated_cloud_call (which saves the state when it clears or
// renews the credential). The reply must read as a CloudRemoteJob: a 204 or an empty body
// is a failed report. The job read back is dropped.
DResult<void> post_job_terminal_state(const CloudSyncConfig& config, CloudBridgeState& state,
                                      std::string_view device_id, std::string_view job_id, std::string job_state,
                                      std::int32_t progress_percent, std::string summary,
                                      std::optional<std::string> ostrel_session_id);

}  // namespace ov::cloud_link

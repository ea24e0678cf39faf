// The gateway's own calls to the device's turn queue (the chunk and completion posts are the
// outbox's, in cloud_link/replay_posts.hpp):
// - claim_next_gateway_turn: without a request the body is exactly `{}` (take the next turn);
//   with one, the request's members in byte order of their keys (`approvalOnly` only when
//   true). A 204 reply, whatever its body, means nothing is queued; any other reply below 400
//   must read as a ClaimGatewayTurnResponse.
// - post_agent_session_sync: links a cloud chat session to one agent session; any reply below
//   400 is success, its body unread.
// Both sign with the credential they are given and leave the bridge state alone: run them
// inside device_authenticated_cloud_call. Ids are percent-encoded into the paths.
#pragma once

#include <optional>
#include <string_view>

#include "daemon/cloud_link/signed_request.hpp"
#include "daemon/cloud_messages/gateway_claim.hpp"
#include "daemon/core/config.hpp"

namespace ov::gateway {

cloud_link::CloudResult<std::optional<cloud_messages::ClaimGatewayTurnResponse>> claim_next_gateway_turn(
    const CloudSyncConfig& config, std::string_view device_id, std::string_view credential,
    const std::optional<cloud_messages::ClaimGatewayTurnRequest>& request);

cloud_link::CloudResult<void> post_agent_session_sync(const CloudSyncConfig& config, std::string_view device_id,
                                                      std::string_view cloud_session_id,
                                                      std::string_view ostrel_session_id,
                                                      std::string_view credential);

}  // namespace ov::gateway

/*
 * Builds the request bodies and device API paths for the gateway's claim and session-sync posts,
 * and hands them to cloud_link's signed calls along with the caller's credential.
 */
#include "daemon/gateway/turn_cloud_calls.hpp"

#include "common/json/value.hpp"
#include "daemon/cloud_messages/gateway_output.hpp"

namespace ov::gateway {

cloud_link::CloudResult<std::optional<cloud_messages::ClaimGatewayTurnResponse>> claim_next_gateway_turn(
    const CloudSyncConfig& config, std::string_view device_id, std::string_view credential,
    const std::optional<cloud_messages::ClaimGatewayTurnRequest>& request) {
  // With no request the body is the literal text {}; otherwise it is the request's JSON value,
  // serialized.
  std::string body = request ? cloud_messages::write_value(*request).dump() : std::string("{}");
  return cloud_link::post_signed_claim<cloud_messages::ClaimGatewayTurnResponse>(
      config, cloud_link::device_api_path(device_id, "/gateway-turns/claim-next"), std::move(body), credential);
}

cloud_link::CloudResult<void> post_agent_session_sync(const CloudSyncConfig& config, std::string_view device_id,
                                                      std::string_view cloud_session_id,
                                                      std::string_view ostrel_session_id,
                                                      std::string_view credential) {
  // The braced list fills OstrelSessionSyncRequest's members in declaration order: first a
  // one-element value holding the agent session id, then the cloud session id.
  const cloud_messages::OstrelSessionSyncRequest link{{std::string(ostrel_session_id)},
                                                      std::string(cloud_session_id)};
  // The sync endpoint sits under the device's own API path, so the link is recorded for this
  // device.
  const std::string path = cloud_link::device_api_path(device_id, "/ostrel/sessions/sync");
  return cloud_link::post_json_signed_no_content(config, path, link, credential);
}

}  // namespace ov::gateway

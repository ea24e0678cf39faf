/*
 * Builds the device-scoped paths for the four reports the outbox replays and sends each one as a
 * signed JSON POST. The chunk, completion and bundle calls differ only in their path and in how
 * they treat the reply body. post_job_terminal_state builds its request and path once, then hands
 * a closure to device_authenticated_cloud_call.
 */
#include "daemon/cloud_link/replay_posts.hpp"

#include "common/json/value.hpp"
#include "daemon/cloud_link/authenticated_call.hpp"

namespace ov::cloud_link {

namespace {

std::string gateway_turn_path(std::string_view device_id, std::string_view turn_id, std::string_view what) {
  // Only the turn id goes through encode_path_segment; `what` is a fixed suffix appended as given.
  return device_api_path(device_id, "/gateway-turns/" + encode_path_segment(turn_id) + std::string(what));
}

}  // namespace

CloudResult<void> post_gateway_turn_chunk(const CloudSyncConfig& config, std::string_view device_id,
                                          std::string_view turn_id,
                                          const cloud_messages::StreamGatewayTurnChunkRequest& chunk,
                                          std::string_view credential) {
  return post_json_signed_no_content(config, gateway_turn_path(device_id, turn_id, "/chunks"), chunk, credential);
}

CloudResult<void> complete_gateway_turn(const CloudSyncConfig& config, std::string_view device_id,
                                        std::string_view turn_id,
                                        const cloud_messages::CompleteGatewayTurnRequest& completion,
                                        std::string_view credential) {
  return post_json_signed_no_content(config, gateway_turn_path(device_id, turn_id, "/complete"), completion,
                                     credential);
}

CloudResult<void> upload_support_bundle(const CloudSyncConfig& config, std::string_view device_id,
                                        const cloud_messages::SupportBundleIngestRequest& bundle,
                                        std::string_view credential) {
  // Parsing the reply as json::Value makes an empty or non-JSON body a failure, even though the
  // value is thrown away.
  OV_TRY(post_json_signed<json::Value>(config, device_api_path(device_id, "/support-bundles/ingest"), bundle,
                                       credential));
  return Ok{};
}

DResult<void> post_job_terminal_state(const CloudSyncConfig& config, CloudBridgeState& state,
                                      std::string_view device_id, std::string_view job_id, std::string job_state,
                                      std::int32_t progress_percent, std::string summary,
                                      std::optional<std::string> ostrel_session_id) {
  // Built once outside the closure, which captures by reference, so every call of it by
  // device_authenticated_cloud_call posts the same body to the same path.
  cloud_messages::DeviceJobUpdateRequest report{std::move(job_state), progress_percent, std::move(summary),
                                                std::move(ostrel_session_id)};
  const std::string path = device_api_path(device_id, "/jobs/" + encode_path_segment(job_id) + "/device-status");
  return device_authenticated_cloud_call(config, state, [&](const std::string& credential) -> CloudResult<void> {
    OV_TRY(post_json_signed<cloud_messages::CloudRemoteJob>(config, path, report, credential));
    return Ok{};
  });
}

}  // namespace ov::cloud_link

/*
 * Serves the cloud's device file-operation queue. Each tick reloads the bridge identity, claims
 * one operation through a signed device call, and runs it inline. It then posts the completion
 * through a second signed call. The loop repeats ticks 250 ms apart. It turns both error results
 * and exceptions into a WARN log, so no failure stops the thread.
 */
#include "daemon/shell_files/file_bridge.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "daemon/cloud_link/authenticated_call.hpp"
#include "daemon/cloud_link/bridge_state.hpp"
#include "daemon/shell_files/file_operations.hpp"

namespace ov::shell_files {

using cloud_link::CloudResult;
using cloud_messages::ClaimDeviceFileOperationResponse;
using cloud_messages::CompleteDeviceFileOperationRequest;

namespace {

constexpr std::chrono::milliseconds kTickPause{250};

// Turns a caught exception into text: what() for std::exception, otherwise a fixed phrase.
std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

CloudResult<std::optional<ClaimDeviceFileOperationResponse>> claim_next_file_operation(const CloudSyncConfig& cloud,
                                                                                       std::string_view device_id,
                                                                                       std::string_view credential) {
  // The claim body is the literal empty JSON object; the path carries the device id.
  return cloud_link::post_signed_claim<ClaimDeviceFileOperationResponse>(
      cloud, cloud_link::device_api_path(device_id, "/files/operations/claim-next"), "{}", credential);
}

CloudResult<void> post_file_operation_complete(const CloudSyncConfig& cloud, std::string_view device_id,
                                               std::string_view operation_id,
                                               const CompleteDeviceFileOperationRequest& request,
                                               std::string_view credential) {
  // Only the operation id is encoded here; device_api_path builds the device part.
  const std::string path = cloud_link::device_api_path(
      device_id, "/files/operations/" + cloud_link::encode_path_segment(operation_id) + "/complete");
  return cloud_link::post_json_signed_no_content(cloud, path, request, credential);
}

DResult<void> tick_cloud_file_bridge(const RuntimeDaemonConfig& config, const FileOperationRunner& run) {
  if (!config.cloud) return Ok{};
  const CloudSyncConfig& cloud = *config.cloud;
  // The identity is read from disk on every tick, so a pairing made or removed while running is
  // picked up on the next tick.
  OV_ASSIGN_OR_RETURN(auto identity, cloud_link::load_cloud_bridge_identity_state(config));
  // An unpaired device has nothing to claim, which counts as a quiet success.
  if (!identity) return Ok{};
  const std::string& device_id = identity->device_id;

  OV_ASSIGN_OR_RETURN(std::optional<ClaimDeviceFileOperationResponse> claim,
                      cloud_link::device_authenticated_cloud_call(cloud, identity->state, [&](const std::string& cred) {
                        return claim_next_file_operation(cloud, device_id, cred);
                      }));
  if (!claim) return Ok{};

  // The id is copied before the claim is moved into the runner at the next step, because the
  // completion path still needs it.
  const std::string operation_id = claim->operation_id;
  std::optional<CompleteDeviceFileOperationRequest> completion;
  try {
    // The test runner is used when one is given; otherwise the default operation on the agent home
    // runs.
    completion = run ? run(std::move(*claim)) : complete_claimed_file_operation(std::move(*claim));
  } catch (...) {
    // The claimed operation is then left unanswered; the cloud gets no completion for it.
    return Err(DaemonError::message("file operation task join error: " + exception_text(std::current_exception())));
  }
  // Drops the moved-from claim before the second network call.
  claim.reset();

  // The completion post has its own authenticated call, so the credential can be refreshed again
  // independently of the claim.
  return cloud_link::device_authenticated_cloud_call(cloud, identity->state, [&](const std::string& cred) {
    return post_file_operation_complete(cloud, device_id, operation_id, *completion, cred);
  });
}

// The bridge owns its copy of the configuration for the whole life of its thread.
void run_cloud_file_bridge(RuntimeDaemonConfig config) {
  if (!config.cloud) return;
  for (;;) {
    std::optional<DaemonError> failure;
    // Exceptions are caught as well as error results, so that one bad tick cannot end the thread.
    try {
      if (auto ticked = tick_cloud_file_bridge(config); !ticked) failure = std::move(ticked).error();
    } catch (...) {
      failure = DaemonError::message(exception_text(std::current_exception()));
    }
    if (failure) {
      log::warn("failed to process yelt Cloud file bridge", {log::field("error", failure->diagnostic())});
    }
    // The pause follows every tick, whether it succeeded or failed, so a steady failure is retried
    // and logged at most four times a second.
    std::this_thread::sleep_for(kTickPause);
  }
}

}  // namespace ov::shell_files

// The device file bridge: the cloud file manager's queue served one operation at a time.
//
// A tick loads the device identity afresh, claims at most one operation, carries it out
// inline (complete_claimed_file_operation) and posts its completion; both requests go
// through device_authenticated_cloud_call. Nothing about an operation is kept: a completion
// that cannot be posted is lost, never queued. The loop runs ticks 250 ms apart until the
// process ends and logs a failed tick at WARN; it owns its copy of the configuration.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "daemon/cloud_link/signed_request.hpp"
#include "daemon/cloud_messages/bridge_claims.hpp"
#include "daemon/cloud_messages/file_completion.hpp"
#include "daemon/core/config.hpp"
#include "daemon/core/error.hpp"

namespace ov::shell_files {

// POST .../devices/{device}/files/operations/claim-next with "{}": 204 gives none, another
// reply below 400 is read as the claim.
cloud_link::CloudResult<std::optional<cloud_messages::ClaimDeviceFileOperationResponse>> claim_next_file_operation(
    const CloudSyncConfig& cloud, std::string_view device_id, std::string_view credential);

// POST .../devices/{device}/files/operations/{operation}/complete; any reply below 400 is
// success, its body unread. Both ids are percent-encoded in the path.
cloud_link::CloudResult<void> post_file_operation_complete(
    const CloudSyncConfig& cloud, std::string_view device_id, std::string_view operation_id,
    const cloud_messages::CompleteDeviceFileOperationRequest& request, std::string_view credential);

// What carries out a claimed operation (complete_claimed_file_operation on the agent home
// unless a test stands another in).
using FileOperationRunner = std::function<cloud_messages::CompleteDeviceFileOperationRequest(
    cloud_messages::ClaimDeviceFileOperationResponse)>;

// One tick. Quiet without a cloud part or identity, or when nothing is queued. An exception
// out of the operation fails the tick with "file operation task join error: {}" and nothing
// is posted.
DResult<void> tick_cloud_file_bridge(const RuntimeDaemonConfig& config, const FileOperationRunner& run = {});

// Returns at once without a cloud part; otherwise never.
void run_cloud_file_bridge(RuntimeDaemonConfig config);

}  // namespace ov::shell_files

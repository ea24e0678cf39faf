// One cloud sync cycle: the managed MCP repair, registration when the bridge state has no
// device id (that cycle stops there), the claim-token exchange when it has no credential,
// the telemetry record, then with a credential the outbox replay and the upload. A failed
// upload is queued in the outbox and the cycle still succeeds.
//
// sync_cloud_bridge yields none without a cloud part, without bootstrap state or before
// setup is complete; the loop drains jobs and turns only after a cycle that yields an
// outcome.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "daemon/cloud_link/telemetry.hpp"
#include "daemon/core/config.hpp"
#include "daemon/core/error.hpp"
#include "daemon/health/snapshot.hpp"

namespace ov::cloud_link {

// The summary of one cycle; the loop logs the fields in this order.
struct CloudSyncOutcome {
  std::string device_id;
  std::string latest_health;
  std::uint32_t queued_job_count = 0;
  std::uint32_t queued_turn_count = 0;
  std::uint64_t pending_outbox_entries = 0;
  bool used_device_credential = false;
  bool operator==(const CloudSyncOutcome&) const = default;
};

inline constexpr std::string_view kRegistrationSite = "On-device runtime";

// The paths of the daemon configuration that a cycle reads besides its cloud part.
struct SyncPaths {
  std::filesystem::path bootstrap_state;
  std::filesystem::path setup_root;
  std::filesystem::path update_status;
  std::string ostrel_cli;
};

// "MAC-" + the primary MAC without colons, upper-cased, when there is no serial number.
DResult<std::string> registration_serial_number(const BootstrapState& bootstrap);

DResult<std::optional<CloudSyncOutcome>> sync_cloud_bridge_blocking(
    const CloudSyncConfig& cloud, const SyncPaths& paths, const health::RuntimeHealthSnapshot& snapshot,
    const TelemetryProbes& probes = TelemetryProbes::system());

DResult<std::optional<CloudSyncOutcome>> sync_cloud_bridge(const RuntimeDaemonConfig& config,
                                                           const health::RuntimeHealthSnapshot& snapshot);

}  // namespace ov::cloud_link

// One cloud sync cycle as the work loop sees it: registration and credential when needed,
// outbox replay and the telemetry upload with the tick's snapshot.
//
// This build has no cloud sync yet: it yields none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/core/config.hpp"
#include "daemon/core/error.hpp"
#include "daemon/health/monitor.hpp"

namespace ov::cloud_link {

// The summary of one cycle; the loop logs the fields in this order.
struct CloudSyncOutcome {
  std::string device_id;
  std::string latest_health;
  std::uint32_t queued_job_count = 0;
  std::uint32_t queued_turn_count = 0;
  std::uint64_t pending_outbox_entries = 0;
  bool used_device_credential = false;
};

// None without a cloud part, without bootstrap state or before setup is complete.
DResult<std::optional<CloudSyncOutcome>> sync_cloud_bridge(const RuntimeDaemonConfig& config,
                                                           const health::RuntimeHealthSnapshot& snapshot);

}  // namespace ov::cloud_link

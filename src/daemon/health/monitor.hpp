// The health monitor as the work loop sees it: take a snapshot, take and record one in the
// health history, and restart unhealthy services within their cooldown.
//
// This build takes a minimal snapshot (always healthy) and records nothing yet.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/config.hpp"
#include "daemon/core/error.hpp"

namespace ov::health {

enum class RuntimeOverall { Healthy, Degraded, Critical };

// "healthy", "degraded" or "critical", as the health files write it.
std::string_view display(RuntimeOverall overall);
// "Healthy", "Degraded" or "Critical", as log events write it.
std::string_view diagnostic(RuntimeOverall overall);

struct RuntimeHealthSnapshot {
  std::uint64_t generated_at_unix = 0;
  RuntimeOverall overall = RuntimeOverall::Healthy;
};

struct AutoRecoveryOutcome {
  std::vector<std::string> recovered;  // unit names
  std::vector<std::string> skipped;    // detail texts
  std::vector<std::string> failed;     // detail texts
};

// Unit name -> Unix second of the last restart attempt; the caller keeps it across ticks.
using AutoRecoveryAttempts = std::map<std::string, std::uint64_t>;

// Builds one snapshot from the live system; writes nothing.
DResult<RuntimeHealthSnapshot> collect_health_snapshot(const RuntimeDaemonConfig& config);
// Collects a snapshot and appends it to the capped history at config.history_path.
DResult<RuntimeHealthSnapshot> record_health_snapshot(const RuntimeDaemonConfig& config);
// Restarts the snapshot's unhealthy, auto-recoverable units outside their cooldown. Blocks
// while systemctl works; never fails.
AutoRecoveryOutcome attempt_auto_recovery(const RuntimeDaemonConfig& config,
                                          const RuntimeHealthSnapshot& snapshot,
                                          AutoRecoveryAttempts& attempts);

}  // namespace ov::health

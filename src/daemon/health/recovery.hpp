// Bounded auto-recovery of monitored units.
//
// One pass visits the snapshot's unhealthy units that allow auto-recovery, in snapshot
// order. The gateway unit waits for setup to complete; every other unit is tried at most
// once per cooldown window, measured between snapshot times (the clock is not read). A try
// is recorded in the caller's map before the restart, whatever its outcome. Never fails.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "daemon/core/config.hpp"
#include "daemon/health/snapshot.hpp"

namespace ov::health {

inline constexpr std::string_view kGatewayUnit = "yelt-ostrel-gateway.service";

struct AutoRecoveryOutcome {
  std::vector<std::string> restarted;  // unit names restarted and verified active
  std::vector<std::string> skipped;    // detail texts
  std::vector<std::string> failed;     // detail texts
  bool operator==(const AutoRecoveryOutcome&) const = default;
};

// Unit name -> snapshot time (Unix seconds) of the last restart attempt. Lives in the
// main loop; entries are overwritten, never removed.
using AutoRecoveryAttempts = std::map<std::string, std::uint64_t>;

AutoRecoveryOutcome attempt_auto_recovery(const RuntimeDaemonConfig& config, const RuntimeHealthSnapshot& snapshot,
                                          AutoRecoveryAttempts& last_attempts);

// reset-failed, restart, is-active (which must print exactly "active"); the first failure's
// text is the error.
Result<void, std::string> restart_and_verify_service(const std::string& systemctl_bin, const std::string& unit);

}  // namespace ov::health

// A fully populated snapshot for record and history tests.
#pragma once

#include "daemon/health/snapshot.hpp"

namespace ov::health::samples {

// The defaults give a degraded snapshot. Tests pass another verdict or time to vary it while every
// other field stays filled.
inline RuntimeHealthSnapshot sample_snapshot(RuntimeOverall overall = RuntimeOverall::Degraded,
                                             std::uint64_t at = 1765550000) {
  RuntimeHealthSnapshot s;
  s.generated_at_unix = at;
  s.overall = overall;
  // The bootstrap time is earlier than the snapshot's own generated_at default.
  s.bootstrap = {true, ProvisioningStage::connected, true, 1765540000};
  // One required healthy unit and one optional unhealthy unit, so both detail wordings appear.
  s.services = {{"nginx.service", "Nginx", true, true, "active", "enabled", true, "Nginx is active."},
                {"yelt-ostrel-ble.service", "BLE onboarding", false, true, "inactive", "disabled", false,
                 "BLE onboarding reported 'inactive'."}};
  // Resource values follow the ResourceSnapshot field order and carry no warnings.
  s.resources = {0.52, 16318412, 9000000, "/var/lib/yelt-ostrel", 64000000000, 30000000000, {}};
  s.network = {"wlan0", "up", "1.1.1.1:443", NetworkReachability{true, "TCP connect succeeded."}, {}};
  s.runtime_artifacts.phase3_state_present = true;
  s.runtime_artifacts.install_plan_present = true;
  s.runtime_artifacts.install_verification_present = true;
  s.runtime_artifacts.ostrel_version = "ostrel 1.4.2";
  s.runtime_artifacts.verification_success = true;
  s.runtime_artifacts.verification_executed_at_unix = 1765530000;
  s.runtime_artifacts.warnings = {"Configured gateway validation reported failure."};
  // The artifact warning is repeated as the second remediation hint.
  s.remediation_hints = {"yelt-ostrel-ble.service is unhealthy; the daemon loop can attempt bounded auto-recovery, "
                         "then inspect it with journalctl if it stays unhealthy",
                         "Configured gateway validation reported failure."};
  return s;
}

}  // namespace ov::health::samples

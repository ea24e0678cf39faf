/*
 * Folds the per-unit results and the warning lists of the snapshot parts into one verdict and its
 * hint list, reading nothing beyond its arguments.
 */
#include "daemon/health/verdict.hpp"

namespace ov::health {

HealthSummary summarize_health(const BootstrapRuntimeSnapshot& bootstrap, const std::vector<ServiceHealth>& services,
                               const ResourceSnapshot& resources, const NetworkSnapshot& network,
                               const RuntimeArtifactsSnapshot& runtime_artifacts) {
  bool required_down = false;
  bool optional_down = false;
  // A failing unit sets only the flag for its kind, so one failing required unit is enough for
  // Critical whatever else holds.
  for (const auto& s : services) {
    if (s.ok) continue;
    (s.required ? required_down : optional_down) = true;
  }
  const bool any_warning =
      !resources.warnings.empty() || !network.warnings.empty() || !runtime_artifacts.warnings.empty();

  HealthSummary out;
  if (!bootstrap.state_present || required_down) {
    out.overall = RuntimeOverall::Critical;
  } else if (optional_down || any_warning) {
    out.overall = RuntimeOverall::Degraded;
  } else {
    out.overall = RuntimeOverall::Healthy;
  }

  auto& hints = out.remediation_hints;
  if (!bootstrap.state_present) {
    hints.emplace_back("bootstrap state is missing; reset BLE onboarding or restore device state");
  }
  for (const auto& s : services) {
    if (s.ok) continue;
    // Units marked for auto-recovery get a hint that leaves the first attempt to the daemon loop;
    // the others point straight at manual inspection.
    if (s.auto_recover) {
      hints.push_back(s.unit +
                      " is unhealthy; the daemon loop can attempt bounded auto-recovery, then inspect it with "
                      "journalctl if it stays unhealthy");
    } else {
      hints.push_back("inspect " + s.unit + " with journalctl and restart only through allowlisted recovery actions");
    }
  }
  // Warnings follow in a fixed order: resources, then network, then artifacts, each list in its
  // own order. One optional unit down plus one network warning gives Degraded with two hints.
  for (const auto* list : {&resources.warnings, &network.warnings, &runtime_artifacts.warnings}) {
    hints.insert(hints.end(), list->begin(), list->end());
  }
  return out;
}

}  // namespace ov::health

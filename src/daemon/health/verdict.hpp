// The overall verdict and the remediation hints of a snapshot, from its parts. Pure.
//
// Critical: no bootstrap state, or a required unit not ok. Degraded: an optional unit not
// ok, or any resource, network or artifact warning. Healthy otherwise. Hints: the
// bootstrap hint, one per failing unit (in list order), then every warning verbatim.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "daemon/health/snapshot.hpp"

namespace ov::health {

struct HealthSummary {
  RuntimeOverall overall = RuntimeOverall::Healthy;
  std::vector<std::string> remediation_hints;
};

HealthSummary summarize_health(const BootstrapRuntimeSnapshot& bootstrap, const std::vector<ServiceHealth>& services,
                               const ResourceSnapshot& resources, const NetworkSnapshot& network,
                               const RuntimeArtifactsSnapshot& runtime_artifacts);

}  // namespace ov::health

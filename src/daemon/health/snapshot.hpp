// The health snapshot record and its parts: one complete reading of the appliance's
// health (onboarding state, monitored units, resources, network, provisioning artifacts)
// with the overall verdict and the remediation hints.
//
// Every record owns what it holds, so a copy is a deep copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/health/bootstrap.hpp"
#include "daemon/health/network.hpp"
#include "daemon/health/resources.hpp"

namespace ov::health {

enum class RuntimeOverall { Healthy, Degraded, Critical };

// "healthy", "degraded", "critical".
std::string_view overall_json_text(RuntimeOverall overall);
// "Healthy", "Degraded", "Critical": how a log event shows the value.
std::string_view overall_debug_text(RuntimeOverall overall);
// Exact match of the JSON text.
std::optional<RuntimeOverall> overall_from_json_text(std::string_view text);

// The state of one monitored unit.
struct ServiceHealth {
  std::string unit;
  std::string label;
  bool required = false;
  bool auto_recover = false;
  std::string active_state;
  std::string enabled_state;
  bool ok = false;
  std::string detail;
  bool operator==(const ServiceHealth&) const = default;
};

inline constexpr std::uint16_t kHealthSnapshotVersion = 2;

struct RuntimeHealthSnapshot {
  std::uint16_t version = kHealthSnapshotVersion;
  std::uint64_t generated_at_unix = 0;
  RuntimeOverall overall = RuntimeOverall::Critical;
  BootstrapRuntimeSnapshot bootstrap;
  std::vector<ServiceHealth> services;
  ResourceSnapshot resources;
  NetworkSnapshot network;
  RuntimeArtifactsSnapshot runtime_artifacts;
  std::vector<std::string> remediation_hints;
  bool operator==(const RuntimeHealthSnapshot&) const = default;
};

}  // namespace ov::health

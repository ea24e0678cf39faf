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

#include "common/json/record.hpp"
#include "common/result.hpp"
#include "daemon/health/bootstrap.hpp"
#include "daemon/health/network.hpp"
#include "daemon/health/resources.hpp"

namespace ov::health {

enum class RuntimeOverall { Healthy, Degraded, Critical };

constexpr auto json_enum(RuntimeOverall) {
  using E = RuntimeOverall;
  return json::enum_table<E>("RuntimeOverall",
                             {{E::Healthy, "healthy"}, {E::Degraded, "degraded"}, {E::Critical, "critical"}});
}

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

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = ServiceHealth;
    return record("ServiceHealth", field("unit", &S::unit), field("label", &S::label),
                  field("required", &S::required), field("auto_recover", &S::auto_recover, Read::defaulted),
                  field("active_state", &S::active_state), field("enabled_state", &S::enabled_state),
                  field("ok", &S::ok), field("detail", &S::detail));
  }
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

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = RuntimeHealthSnapshot;
    return record("RuntimeHealthSnapshot", field("version", &S::version),
                  field("generated_at_unix", &S::generated_at_unix), field("overall", &S::overall),
                  field("bootstrap", &S::bootstrap), field("services", &S::services),
                  field("resources", &S::resources), field("network", &S::network),
                  field("runtime_artifacts", &S::runtime_artifacts),
                  field("remediation_hints", &S::remediation_hints));
  }
  bool operator==(const RuntimeHealthSnapshot&) const = default;
};

// The text form (pretty layout, keys in declared order), as the history file holds it.
std::string snapshot_to_pretty_text(const RuntimeHealthSnapshot& snapshot);
// The value form: a generic JSON value whose object keys are in ascending byte order.
json::Value snapshot_to_value(const RuntimeHealthSnapshot& snapshot);
// One snapshot from JSON text (object or nine-element array); every key is required.
Result<RuntimeHealthSnapshot, json::JsonError> read_snapshot(std::string_view text);

}  // namespace ov::health

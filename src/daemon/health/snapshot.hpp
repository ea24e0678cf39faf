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

#include "common/bootstrap_state.hpp"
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

// How far onboarding has come. `setup_complete` is the effective verdict (the state's flag
// held back by a staged draft that is newer or still applying), not the raw flag.
struct BootstrapRuntimeSnapshot {
  bool state_present = false;
  std::optional<ProvisioningStage> provisioning;
  std::optional<bool> setup_complete;
  std::optional<std::uint64_t> updated_at_unix;
  bool operator==(const BootstrapRuntimeSnapshot&) const = default;
};

struct RuntimeArtifactsSnapshot {
  bool phase3_state_present = false;
  bool install_plan_present = false;
  bool install_receipt_present = false;
  bool install_verification_present = false;
  bool provider_validation_present = false;
  bool gateway_validation_present = false;
  std::optional<std::string> ostrel_version;
  std::optional<bool> install_success;
  std::optional<std::uint64_t> install_executed_at_unix;
  std::optional<bool> verification_success;
  std::optional<std::uint64_t> verification_executed_at_unix;
  std::optional<std::string> provider_kind;
  std::optional<bool> provider_validation_success;
  std::optional<std::uint64_t> provider_validated_at_unix;
  std::optional<bool> gateway_validation_success;
  std::optional<std::uint64_t> gateway_validated_at_unix;
  std::vector<std::string> warnings;
  bool operator==(const RuntimeArtifactsSnapshot&) const = default;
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

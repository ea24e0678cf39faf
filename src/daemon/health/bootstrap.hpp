// The onboarding and provisioning parts of a health snapshot: the bootstrap state with the
// effective setup-complete verdict, and the runtime installer's artifacts with their
// warnings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/bootstrap_state.hpp"

namespace ov::health {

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

}  // namespace ov::health

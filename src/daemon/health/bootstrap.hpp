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
#include "common/json/record.hpp"
#include "daemon/core/error.hpp"
#include "provisioner/activation_context.hpp"

namespace ov::health {

// How far onboarding has come. `setup_complete` is the effective verdict (the state's flag
// held back by a staged draft that is newer or still applying), not the raw flag.
struct BootstrapRuntimeSnapshot {
  bool state_present = false;
  std::optional<ProvisioningStage> provisioning;
  std::optional<bool> setup_complete;
  std::optional<std::uint64_t> updated_at_unix;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = BootstrapRuntimeSnapshot;
    return record("BootstrapRuntimeSnapshot", field("state_present", &S::state_present),
                  field("provisioning", &S::provisioning, Read::optional, Absent::null),
                  field("setup_complete", &S::setup_complete, Read::optional, Absent::null),
                  field("updated_at_unix", &S::updated_at_unix, Read::optional, Absent::null));
  }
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

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = RuntimeArtifactsSnapshot;
    constexpr auto opt = Read::optional;
    constexpr auto null = Absent::null;
    return record("RuntimeArtifactsSnapshot", field("phase3_state_present", &S::phase3_state_present),
                  field("install_plan_present", &S::install_plan_present),
                  field("install_receipt_present", &S::install_receipt_present),
                  field("install_verification_present", &S::install_verification_present),
                  field("provider_validation_present", &S::provider_validation_present),
                  field("gateway_validation_present", &S::gateway_validation_present),
                  field("ostrel_version", &S::ostrel_version, opt, null),
                  field("install_success", &S::install_success, opt, null),
                  field("install_executed_at_unix", &S::install_executed_at_unix, opt, null),
                  field("verification_success", &S::verification_success, opt, null),
                  field("verification_executed_at_unix", &S::verification_executed_at_unix, opt, null),
                  field("provider_kind", &S::provider_kind, opt, null),
                  field("provider_validation_success", &S::provider_validation_success, opt, null),
                  field("provider_validated_at_unix", &S::provider_validated_at_unix, opt, null),
                  field("gateway_validation_success", &S::gateway_validation_success, opt, null),
                  field("gateway_validated_at_unix", &S::gateway_validated_at_unix, opt, null),
                  field("warnings", &S::warnings, Read::defaulted))
        .min_array(16);
  }
  bool operator==(const RuntimeArtifactsSnapshot&) const = default;
};

// Reads the bootstrap state; fails only when the file exists but is unreadable or not a
// valid state (the Device case).
DResult<BootstrapRuntimeSnapshot> collect_bootstrap_snapshot(const std::filesystem::path& state_path,
                                                             const provisioner::SetupActivationContext& context);

// The effective verdict: the state's flag, held back while an install is queued or running,
// or while a staged draft newer than the state has no completed install behind it.
bool effective_setup_complete(bool state_flag, std::optional<std::uint64_t> state_updated_at_unix,
                              const provisioner::SetupActivationContext& context);

// Whether the context's staged draft is later than the bootstrap state (or there is no
// state time).
bool staged_draft_is_newer(std::optional<std::uint64_t> state_updated_at_unix,
                           const provisioner::SetupActivationContext& context);

// The one sentence about a staged draft that has not finished activation, if any.
std::optional<std::string> staged_draft_text(const BootstrapRuntimeSnapshot& bootstrap,
                                             const provisioner::SetupActivationContext& context);

// The provisioning artifacts under the setup root, with their warnings. Never fails.
RuntimeArtifactsSnapshot collect_runtime_artifact_snapshot(const std::filesystem::path& setup_root,
                                                           const BootstrapRuntimeSnapshot& bootstrap,
                                                           const provisioner::SetupActivationContext& context);

}  // namespace ov::health

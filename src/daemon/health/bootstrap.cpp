/*
 * Builds the bootstrap and provisioning-artifact parts of a health snapshot from files on disk and
 * the setup activation context. The staged-draft check is shared: it holds back the bootstrap
 * snapshot's setup-complete verdict and adds a sentence to the artifact warnings until an install
 * completes. collect_runtime_artifact_snapshot takes the bootstrap snapshot as input and reads its
 * state_present and setup_complete to decide whether missing artifacts are warned about. Artifact
 * JSON is read leniently, so a member that is missing or of the wrong kind becomes an empty
 * optional rather than an error.
 */
#include "daemon/health/bootstrap.hpp"

#include <sys/stat.h>

#include "common/redact.hpp"
#include "common/runtime_artifact.hpp"
#include "common/text.hpp"
#include "provisioner/paths.hpp"

namespace ov::health {

namespace stdfs = std::filesystem;
using provisioner::SetupActivationContext;
using provisioner::SetupInstallState;

// No staged draft time means never newer, and a draft with no state time is always newer. For
// example, state 100 and draft 100 give false because the draft must be strictly later, while
// draft 101 gives true.
bool staged_draft_is_newer(std::optional<std::uint64_t> state_updated_at_unix, const SetupActivationContext& context) {
  const auto& draft = context.staged_draft_updated_at_unix;
  return draft && (!state_updated_at_unix || *state_updated_at_unix < *draft);
}

bool effective_setup_complete(bool state_flag, std::optional<std::uint64_t> state_updated_at_unix,
                              const SetupActivationContext& context) {
  const auto& progress = context.install_progress;
  const bool applying =
      progress && (progress->state == SetupInstallState::queued || progress->state == SetupInstallState::running);
  const bool completed = progress && progress->state == SetupInstallState::completed;
  // A false flag stays false in every case. With the flag true and no install progress, a newer
  // draft gives false. The same draft with completed progress gives true. Running or queued
  // progress gives false whatever the times are.
  return state_flag && !applying && (!staged_draft_is_newer(state_updated_at_unix, context) || completed);
}

DResult<BootstrapRuntimeSnapshot> collect_bootstrap_snapshot(const stdfs::path& state_path,
                                                             const SetupActivationContext& context) {
  auto loaded = load_state(state_path);
  // A load error is the only failure here; an empty load result instead gives the default
  // snapshot, with state_present false and every optional empty.
  if (!loaded) return Err(DaemonError(std::move(loaded).error()));
  if (!loaded.value()) return BootstrapRuntimeSnapshot{};
  const BootstrapState& state = *loaded.value();
  // When the state is present, setup_complete is always filled with the effective verdict, so only
  // a missing state leaves it null in the JSON.
  return BootstrapRuntimeSnapshot{true, state.provisioning,
                                  effective_setup_complete(state.setup_complete, state.updated_at_unix, context),
                                  state.updated_at_unix};
}

std::optional<std::string> staged_draft_text(const BootstrapRuntimeSnapshot& bootstrap,
                                             const SetupActivationContext& context) {
  // Computed up front but consulted only for idle, blocked, failed and the no-progress case.
  // Queued and running warn whatever the times are, and completed never warns.
  const bool newer = staged_draft_is_newer(bootstrap.updated_at_unix, context);
  const auto& progress = context.install_progress;
  if (!progress) {
    if (!newer) return std::nullopt;
    return "A newer staged draft is present but its install progress is unavailable, so runtime health may still "
           "reflect the last completed setup.";
  }
  switch (progress->state) {
    case SetupInstallState::queued:
      return "The current staged draft is queued and has not completed activation yet, so runtime health may still "
             "reflect the last completed setup.";
    case SetupInstallState::running:
      return "The current staged draft is still applying, so runtime health may still reflect the last completed "
             "setup until the rerun finishes.";
    case SetupInstallState::completed:
      return std::nullopt;
    case SetupInstallState::idle:
      if (!newer) return std::nullopt;
      return "A newer staged draft is saved but has not been activated yet, so runtime health still reflects the "
             "last completed setup.";
    case SetupInstallState::blocked:
      if (!newer) return std::nullopt;
      return "A newer staged draft is blocked and did not finish activation, so runtime health may still reflect the "
             "last completed setup.";
    case SetupInstallState::failed:
      if (!newer) return std::nullopt;
      return "A newer staged draft failed and did not finish activation, so runtime health may still reflect the "
             "last completed setup.";
  }
  // Reached only for a progress state outside the enumerators handled above.
  return std::nullopt;
}

namespace {

// The member's value in a read artifact's top-level object; a key given twice counts by
// its later value.
const json::Node* member(const RuntimeArtifact& artifact, std::string_view key) {
  // An unread artifact or a non-object top level yields nullptr, so each typed reader below
  // returns nullopt for it.
  if (!artifact.value || !artifact.value->is_object()) return nullptr;
  const json::Node* found = nullptr;
  // Scans every member instead of stopping at the first match, so {"success": true, "success":
  // false} reads as false.
  for (const auto& m : artifact.value->members) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

std::optional<bool> bool_member(const RuntimeArtifact& a, std::string_view key) {
  const auto* n = member(a, key);
  // A value of another kind, such as the string "true", counts as absent.
  if (!n || n->kind != json::NodeKind::boolean) return std::nullopt;
  return n->boolean;
}

std::optional<std::uint64_t> unix_member(const RuntimeArtifact& a, std::string_view key) {
  const auto* n = member(a, key);
  // Only a node parsed as an unsigned integer counts; any other kind yields nullopt.
  if (!n || n->kind != json::NodeKind::unsigned_int) return std::nullopt;
  return n->u;
}

std::optional<std::string> string_member(const RuntimeArtifact& a, std::string_view key) {
  const auto* n = member(a, key);
  if (!n || !n->is_string()) return std::nullopt;
  return n->str;
}

// stat follows symlinks, so this is true for a directory or any other file type but false for a
// dangling link.
bool path_exists(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Requires a regular file after following symlinks, so a directory or a dangling link counts as
// missing.
bool is_regular_file_followed(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

RuntimeArtifactsSnapshot collect_runtime_artifact_snapshot(const stdfs::path& setup_root,
                                                           const BootstrapRuntimeSnapshot& bootstrap,
                                                           const SetupActivationContext& context) {
  // Every artifact path is taken from the "phase3" subdirectory of the setup root.
  const provisioner::ProvisionerPaths paths(setup_root / "phase3");
  RuntimeArtifactsSnapshot snap;
  // The install plan is checked only for presence and is never parsed.
  snap.install_plan_present = is_regular_file_followed(paths.install_plan_path());
  const auto receipt = read_runtime_artifact(paths.install_receipt_path(), "install receipt");
  const auto verification = read_runtime_artifact(paths.install_verification_path(), "install verification");
  const auto provider = read_runtime_artifact(paths.provider_validation_path(), "provider validation");
  const auto gateway = read_runtime_artifact(paths.gateway_validation_path(), "gateway validation");
  snap.phase3_state_present = path_exists(paths.phase3_dir());
  snap.install_receipt_present = receipt.present;
  snap.install_verification_present = verification.present;
  snap.provider_validation_present = provider.present;
  snap.gateway_validation_present = gateway.present;

  snap.install_success = bool_member(receipt, "success");
  snap.install_executed_at_unix = unix_member(receipt, "executed_at_unix");
  snap.verification_success = bool_member(verification, "success");
  snap.verification_executed_at_unix = unix_member(verification, "executed_at_unix");
  snap.provider_kind = string_member(provider, "provider_kind");
  snap.provider_validation_success = bool_member(provider, "success");
  snap.provider_validated_at_unix = unix_member(provider, "validated_at_unix");
  snap.gateway_validation_success = bool_member(gateway, "success");
  snap.gateway_validated_at_unix = unix_member(gateway, "validated_at_unix");
  // The version is the first non-empty line of the verification stdout excerpt, cut with
  // truncate_text to 120 and passed through redact_secret_like_text before it is stored.
  if (auto excerpt = string_member(verification, "stdout_excerpt")) {
    if (auto line = first_non_empty_line(*excerpt)) {
      snap.ostrel_version = redact_secret_like_text(truncate_text(*line, 120));
    }
  }

  auto& w = snap.warnings;
  // Warnings keep a fixed order: read errors of the four artifacts (receipt, verification,
  // provider, gateway), then context errors, then missing-artifact notes, then failure reports,
  // and the draft sentence last.
  for (const auto* a : {&receipt, &verification, &provider, &gateway}) {
    if (a->error) w.push_back(*a->error);
  }
  w.insert(w.end(), context.errors.begin(), context.errors.end());
  // Missing artifacts are warned about only once the effective verdict says setup is complete;
  // before that their absence adds nothing.
  if (bootstrap.state_present && bootstrap.setup_complete == true) {
    if (!snap.phase3_state_present) w.emplace_back("Phase 3 runtime state is missing.");
    if (!snap.install_plan_present) w.emplace_back("Phase 3 install plan is missing from the persisted setup state.");
    if (!snap.install_verification_present) {
      w.emplace_back("Ostrel install verification artifact is missing from the persisted setup state.");
    }
  }
  // Comparing the optional with false is true only when the member is present and false, so an
  // absent or mistyped success member adds no warning.
  if (snap.install_success == false) w.emplace_back("Ostrel install receipt reported a failed install command.");
  if (snap.verification_success == false) w.emplace_back("Ostrel install verification reported a failed health check.");
  if (snap.provider_validation_success == false) w.emplace_back("Configured provider validation reported failure.");
  if (snap.gateway_validation_success == false) w.emplace_back("Configured gateway validation reported failure.");
  if (auto text = staged_draft_text(bootstrap, context)) w.push_back(std::move(*text));
  return snap;
}

}  // namespace ov::health

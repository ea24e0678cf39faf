/*
 * Reads the staged draft and the install progress under the setup root into one context,
 * collecting each read error without stopping. From the draft only the top-level "updated_at_unix"
 * member is taken. The progress must decode as a whole snapshot record, or it is dropped with one
 * error text.
 */
#include "provisioner/activation_context.hpp"

#include "common/runtime_artifact.hpp"

namespace ov::provisioner {

SetupActivationContext load_setup_activation_context(const std::filesystem::path& setup_root) {
  SetupActivationContext ctx;
  RuntimeArtifact draft = read_runtime_artifact(setup_root / "staged-config.json", "staged setup draft");
  RuntimeArtifact progress = read_runtime_artifact(setup_root / "install-progress.json", "install progress");
  if (draft.error) ctx.errors.push_back(*draft.error);
  if (progress.error) ctx.errors.push_back(*progress.error);

  if (draft.value && draft.value->is_object()) {
    // As in a generic JSON value, a repeated member counts with its last occurrence.
    const json::Node* at = nullptr;
    for (const auto& m : draft.value->members) {
      if (m.key == "updated_at_unix") at = &m.value;
    }
    // A negative, fractional or string time leaves the field absent and adds no error.
    if (at && at->kind == json::NodeKind::unsigned_int) ctx.staged_draft_updated_at_unix = at->u;
  }

  if (progress.value) {
    auto snapshot = json::from_node<SetupInstallProgressSnapshot>(*progress.value);
    if (snapshot) {
      ctx.install_progress = std::move(snapshot).value();
      // Only this exact pair is rewritten. A queued progress at any other step, or with no step at
      // all, stays queued.
      if (ctx.install_progress->state == SetupInstallState::queued && ctx.install_progress->step == "draft-saved") {
        ctx.install_progress->state = SetupInstallState::idle;
      }
    } else {
      ctx.errors.push_back("install progress artifact is missing required fields: " + snapshot.error().display());
    }
  }
  return ctx;
}

}  // namespace ov::provisioner

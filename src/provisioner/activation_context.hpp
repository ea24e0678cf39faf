// The setup activation context: what the setup service's staged draft
// (<setup root>/staged-config.json) and install progress (<setup root>/install-progress.json)
// say about a setup still in flight. Never fails: a missing file leaves no trace, an unusable
// one leaves its field absent and adds one text to `errors` (in order: the draft's read
// error, the progress's read error, the progress's record error; neither cut nor redacted).
// A progress queued at step "draft-saved" reads as idle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.hpp"

namespace ov::provisioner {

enum class SetupInstallState { idle, queued, running, blocked, completed, failed };

constexpr auto json_enum(SetupInstallState) {
  using E = SetupInstallState;
  return json::enum_table<E>("SetupInstallState", {{E::idle, "idle"},
                                                   {E::queued, "queued"},
                                                   {E::running, "running"},
                                                   {E::blocked, "blocked"},
                                                   {E::completed, "completed"},
                                                   {E::failed, "failed"}});
}

struct SetupInstallProgressSnapshot {
  SetupInstallState state = SetupInstallState::idle;
  std::optional<std::string> step;
  std::optional<std::uint64_t> updated_at_unix;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = SetupInstallProgressSnapshot;
    return record("SetupInstallProgressSnapshot", field("state", &S::state),
                  field("step", &S::step, Read::optional, Absent::null),
                  field("updated_at_unix", &S::updated_at_unix, Read::optional, Absent::null));
  }
  bool operator==(const SetupInstallProgressSnapshot&) const = default;
};

struct SetupActivationContext {
  // Absent when there is no usable staged draft or no non-negative integer time in it.
  std::optional<std::uint64_t> staged_draft_updated_at_unix;
  std::optional<SetupInstallProgressSnapshot> install_progress;
  std::vector<std::string> errors;

  bool operator==(const SetupActivationContext&) const = default;
};

SetupActivationContext load_setup_activation_context(const std::filesystem::path& setup_root);

}  // namespace ov::provisioner

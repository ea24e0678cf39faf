// The eleven install steps, the setup service's checkpoint file and the provisioner's own
// state file.
//
// Checkpoints are only ever read: a missing file, or one recorded for another draft, reads
// as a fresh record with nothing completed (it is not written). save_json writes a record's
// pretty JSON atomically with mode 0640 and sets its directory to 0750.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/record.hpp"
#include "provisioner/error.hpp"

namespace ov::provisioner {

struct InstallStep {
  std::string_view id;
  std::string_view label;
};

inline constexpr std::array<InstallStep, 11> kInstallSteps{{
    {"prepare-workspace", "Prepare workspace"},
    {"write-install-plan", "Write install plan"},
    {"write-secret-bundle", "Write secret bundle"},
    {"write-config-preview", "Write config preview"},
    {"prepare-ostrel-runtime", "Prepare Ostrel runtime"},
    {"install-ostrel-core", "Install Ostrel core"},
    {"verify-ostrel-install", "Verify Ostrel install"},
    {"validate-configured-provider", "Validate configured provider"},
    {"validate-configured-gateways", "Validate configured gateways"},
    {"materialize-managed-runtime-config", "Materialize managed runtime config"},
    {"activate-managed-gateway", "Activate managed gateway"},
}};

// <setup root>/phase3/checkpoints.json. Ids that name no step are carried, never reported.
struct CheckpointFile {
  std::uint16_t version = 0;
  std::uint64_t draft_fingerprint = 0;
  std::uint64_t generated_at_unix = 0;
  std::map<std::string, std::uint64_t> completed_steps;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = CheckpointFile;
    return record("CheckpointFile", field("version", &S::version),
                  field("draft_fingerprint", &S::draft_fingerprint),
                  field("generated_at_unix", &S::generated_at_unix),
                  field("completed_steps", &S::completed_steps, Read::defaulted));
  }
  bool operator==(const CheckpointFile&) const = default;
};

// One row of the checkpoint report; `completed_at_unix` is written as null when absent.
struct ProvisionerCheckpointStatus {
  std::string name;
  std::string label;
  bool completed = false;
  std::optional<std::uint64_t> completed_at_unix;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = ProvisionerCheckpointStatus;
    return record("ProvisionerCheckpointStatus", field("name", &S::name), field("label", &S::label),
                  field("completed", &S::completed),
                  field("completed_at_unix", &S::completed_at_unix, Read::optional, Absent::null));
  }
  bool operator==(const ProvisionerCheckpointStatus&) const = default;
};

// <setup root>/phase3/runtime-repair-state.json, written after a successful access repair.
struct RuntimeRepairState {
  std::uint16_t version = 1;
  std::uint64_t repaired_at_unix = 0;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = RuntimeRepairState;
    return record("RuntimeRepairState", field("version", &S::version),
                  field("repaired_at_unix", &S::repaired_at_unix));
  }
  bool operator==(const RuntimeRepairState&) const = default;
};

// The file's record when it exists and was recorded for `draft_fingerprint`; otherwise a
// fresh one (version 1, that fingerprint, generated now, nothing completed).
PResult<CheckpointFile> load_or_reset_checkpoints(const std::filesystem::path& path, std::uint64_t draft_fingerprint,
                                                  const std::function<std::uint64_t()>& now_unix_seconds);

// One row per install step, in step order.
std::vector<ProvisionerCheckpointStatus> checkpoint_statuses(const CheckpointFile& checkpoints);

// Creates the target's directory when missing and sets it to 0750, then replaces the target
// atomically (through "<name>.json.tmp") with `text`, mode 0640.
PResult<void> save_json_text(const std::filesystem::path& target, std::string_view text);

// save_json_text with the record's pretty JSON (two-space indent, no final line feed).
template <class T>
PResult<void> save_json(const std::filesystem::path& target, const T& record) {
  return save_json_text(target, json::to_pretty(record));
}

}  // namespace ov::provisioner

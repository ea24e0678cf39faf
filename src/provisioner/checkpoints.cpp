/*
 * Loads the checkpoint record for the current draft, turns it into report rows in step order, and
 * writes JSON records to disk. A stored record survives only when its draft fingerprint matches.
 * Otherwise the clock callback stamps a fresh, empty one.
 */
#include "provisioner/checkpoints.hpp"

#include <sys/stat.h>

#include "common/fs.hpp"
#include "provisioner/json_file.hpp"

namespace ov::provisioner {

PResult<CheckpointFile> load_or_reset_checkpoints(const std::filesystem::path& path, std::uint64_t draft_fingerprint,
                                                  const std::function<std::uint64_t()>& now_unix_seconds) {
  OV_ASSIGN_OR_RETURN(auto stored, read_json_record_if_present<CheckpointFile>(path));
  // A read error propagates through OV_ASSIGN_OR_RETURN. A kept record is returned as stored, with
  // its own version and completed steps.
  if (stored && stored->draft_fingerprint == draft_fingerprint) return std::move(*stored);
  CheckpointFile fresh;
  fresh.version = 1;
  fresh.draft_fingerprint = draft_fingerprint;
  fresh.generated_at_unix = now_unix_seconds();
  return fresh;
}

std::vector<ProvisionerCheckpointStatus> checkpoint_statuses(const CheckpointFile& checkpoints) {
  std::vector<ProvisionerCheckpointStatus> rows;
  rows.reserve(kInstallSteps.size());
  for (const auto& step : kInstallSteps) {
    ProvisionerCheckpointStatus row;
    row.name = std::string(step.id);
    row.label = std::string(step.label);
    auto it = checkpoints.completed_steps.find(row.name);
    // Lookup is by step id, so a step counts as completed whenever its id is a key, whatever time
    // is stored.
    row.completed = it != checkpoints.completed_steps.end();
    if (row.completed) row.completed_at_unix = it->second;
    rows.push_back(std::move(row));
  }
  return rows;
}

PResult<void> save_json_text(const std::filesystem::path& target, std::string_view text) {
  const auto parent = target.parent_path();
  if (!parent.empty()) {
    OV_TRY(fs::create_dir_all(parent));
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0) return Err(IoError::last_os_error());
    // The parent's mode is set on every save, even when the directory already existed, so a looser
    // mode set elsewhere is tightened.
    if (::chmod(parent.c_str(), S_ISDIR(st.st_mode) ? 0750 : 0640) != 0) return Err(IoError::last_os_error());
  }
  OV_TRY(fs::write_file_atomic(target, text, 0640, "json.tmp"));
  return Ok{};
}

}  // namespace ov::provisioner

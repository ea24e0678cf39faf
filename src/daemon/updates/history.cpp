/*
 * Keeps the update history file in the same directory as the update status file.
 * append_update_history_entry gets a history from history_for_append, which returns the stored
 * history, an empty one, or an empty one after the unreadable file was moved aside. It adds the
 * entry at the end, drops the oldest entries past kUpdateHistoryLimit and replaces the file
 * atomically. load_update_history only reads. Both derive the file path from the status path
 * through update_state_dir, so the two files always share a directory.
 */
#include "daemon/updates/history.hpp"

#include <algorithm>

#include "common/fs.hpp"
#include "common/json/record_file.hpp"
#include "common/log.hpp"
#include "common/time.hpp"

namespace ov::updates {

namespace stdfs = std::filesystem;

// Examples: "/var/lib/x/status.json/" becomes "/var/lib/x/status.json" and yields "/var/lib/x". A
// bare "status.json" yields "", the working directory. "/" keeps its one character, has no
// relative part and yields `fallback`.
std::filesystem::path update_state_dir(const std::filesystem::path& status_path,
                                       const std::filesystem::path& fallback) {
  // Trailing separators name the same file ("dir/status.json/" is "dir/status.json").
  std::string text = status_path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const stdfs::path path(text);
  if (text.empty() || path.relative_path().empty()) return fallback;
  return path.parent_path();
}

std::filesystem::path update_history_path(const std::filesystem::path& status_path) {
  // Uses the default fallback, so an empty status path puts the history under
  // kDefaultUpdateStateDir.
  return update_state_dir(status_path) / "update-history.json";
}

UpdateHistoryEntry build_update_history_entry(std::string action, std::string state, const UpdateStatus& status,
                                              std::string summary, std::vector<std::string> target_components,
                                              std::vector<std::string> applied_components,
                                              std::vector<std::string> unsupported_components,
                                              bool rollback_performed, std::optional<std::string> note) {
  UpdateHistoryEntry entry;
  entry.recorded_at_unix = now_unix_seconds();
  entry.action = std::move(action);
  entry.state = std::move(state);
  entry.summary = std::move(summary);
  entry.manifest_source = status.manifest_source;
  entry.manifest_trust = status.manifest_trust;
  entry.signing_key_id = status.signing_key_id;
  entry.trust_summary = status.trust_summary;
  // Counts only the components flagged available; for example, three components with one flagged
  // give 1.
  entry.available_update_count = static_cast<std::uint64_t>(std::count_if(
      status.components.begin(), status.components.end(), [](const UpdateComponentStatus& c) { return c.available; }));
  entry.target_components = std::move(target_components);
  entry.applied_components = std::move(applied_components);
  entry.unsupported_components = std::move(unsupported_components);
  entry.warnings = status.warnings;
  entry.rollback_performed = rollback_performed;
  entry.note = std::move(note);
  return entry;
}

namespace {

DResult<std::optional<UpdateHistory>> read_history(const stdfs::path& path) {
  return json::load_record_file<UpdateHistory, DaemonError>(path);
}

// The history to append to: the stored one, an empty one when there is none, or an empty
// one after moving a file that cannot be loaded out of the way.
DResult<UpdateHistory> history_for_append(const stdfs::path& path) {
  auto loaded = read_history(path);
  // A successful load with no value means the file is absent, which starts an empty history
  // without moving anything.
  if (loaded) return loaded.value() ? std::move(*loaded.value()) : UpdateHistory{};
  auto aside = fs::move_aside_as_corrupt(path, now_unix_seconds());
  // If the move fails, the original load error is returned and the caller's entry is not written.
  if (!aside) return Err(std::move(loaded).error());
  log::warn("update history file could not be loaded; moved it aside and started a new history",
            {log::field("path", aside->string()), log::field("error", loaded.error().diagnostic())});
  return UpdateHistory{};
}

}  // namespace

DResult<void> append_update_history_entry(const std::filesystem::path& status_path, UpdateHistoryEntry entry) {
  const stdfs::path path = update_history_path(status_path);
  OV_ASSIGN_OR_RETURN(UpdateHistory history, history_for_append(path));
  // The stored version is overwritten, so a file carrying any other version number is rewritten as
  // version 1.
  history.version = 1;
  history.entries.push_back(std::move(entry));
  if (history.entries.size() > kUpdateHistoryLimit) {
    // The oldest entries sit at the front. For example, 33 entries against a limit of 32 drop one,
    // leaving the newest 32.
    const auto drop = static_cast<std::ptrdiff_t>(history.entries.size() - kUpdateHistoryLimit);
    history.entries.erase(history.entries.begin(), history.entries.begin() + drop);
  }
  // Written through a temporary file with the "json.tmp" suffix and mode 0640, the same way the
  // status file is saved.
  auto written = fs::write_file_atomic(path, json::to_pretty(history), 0640, "json.tmp");
  if (!written) return Err(DaemonError::io(std::move(written).error()));
  return Ok();
}

DResult<UpdateHistory> load_update_history(const std::filesystem::path& status_path) {
  OV_ASSIGN_OR_RETURN(auto history, read_history(update_history_path(status_path)));
  if (!history) return UpdateHistory{};
  history->version = 1;
  return std::move(*history);
}

}  // namespace ov::updates

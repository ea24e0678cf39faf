/*
 * Loads the history through the generic record loader, writes it as pretty JSON with an atomic
 * replace, and trims it in memory; append_snapshot changes nothing on disk until
 * save_health_history is called.
 */
#include "daemon/health/history.hpp"

#include "common/fs.hpp"
#include "common/json/record_file.hpp"

namespace ov::health {

DResult<RuntimeHealthHistory> load_health_history(const std::filesystem::path& path) {
  // Read and parse errors propagate; an empty load result becomes a fresh history.
  OV_ASSIGN_OR_RETURN(auto history, (json::load_record_file<RuntimeHealthHistory, DaemonError>(path)));
  if (!history) return RuntimeHealthHistory{};
  history->version = kHealthHistoryVersion;
  return std::move(*history);
}

DResult<void> save_health_history(const std::filesystem::path& path, const RuntimeHealthHistory& history) {
  // A write failure is wrapped as an I/O daemon error.
  auto written = fs::write_file_atomic(path, json::to_pretty(history), 0640, "json.tmp");
  if (!written) return Err(DaemonError::io(std::move(written).error()));
  return Ok{};
}

void append_snapshot(RuntimeHealthHistory& history, RuntimeHealthSnapshot snapshot, std::size_t limit) {
  history.snapshots.push_back(std::move(snapshot));
  // Example: with limit 3 and 3 stored, the push gives 4, drop is 1, and the oldest is removed. A
  // limit of 0 would leave nothing, which record_health_snapshot prevents by clamping to 1.
  if (history.snapshots.size() > limit) {
    auto drop = static_cast<std::ptrdiff_t>(history.snapshots.size() - limit);
    history.snapshots.erase(history.snapshots.begin(), history.snapshots.begin() + drop);
  }
}

}  // namespace ov::health

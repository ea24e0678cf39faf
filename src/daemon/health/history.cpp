#include "daemon/health/history.hpp"

#include <sys/stat.h>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace ov::health {

namespace {

DResult<std::optional<std::string>> read_health_history_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>();
  auto text = fs::read_file(path);
  if (!text) return Err(DaemonError::io(std::move(text).error()));
  return std::optional<std::string>(std::move(text).value());
}

DResult<RuntimeHealthHistory> parse_health_history(std::string_view text) {
  if (!is_valid_utf8(text)) return Err(DaemonError::io(IoError::other("stream did not contain valid UTF-8")));
  auto history = json::from_text<RuntimeHealthHistory>(text);
  if (!history) return Err(DaemonError(std::move(history).error()));
  history.value().version = kHealthHistoryVersion;
  return std::move(history).value();
}

}  // namespace

DResult<RuntimeHealthHistory> load_health_history(const std::filesystem::path& path) {
  OV_ASSIGN_OR_RETURN(auto text, read_health_history_file(path));
  if (!text) return RuntimeHealthHistory{};
  return parse_health_history(*text);
}

DResult<void> save_health_history(const std::filesystem::path& path, const RuntimeHealthHistory& history) {
  auto written = fs::write_file_atomic(path, json::to_pretty(history), 0640, "json.tmp");
  if (!written) return Err(DaemonError::io(std::move(written).error()));
  return Ok{};
}

void append_snapshot(RuntimeHealthHistory& history, RuntimeHealthSnapshot snapshot, std::size_t limit) {
  history.snapshots.push_back(std::move(snapshot));
  if (history.snapshots.size() > limit) {
    auto drop = static_cast<std::ptrdiff_t>(history.snapshots.size() - limit);
    history.snapshots.erase(history.snapshots.begin(), history.snapshots.begin() + drop);
  }
}

}  // namespace ov::health

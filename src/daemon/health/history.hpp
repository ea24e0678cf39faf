// The health history file: the newest snapshots, oldest first, as pretty JSON
// {"version": 2, "snapshots": [...]} at mode 0640, replaced atomically on every write.
//
// load_health_history reads it (a missing file is an empty history; a loaded history gets
// version 2 whatever the file held) and writes nothing; the support bundle reads through it
// too. Recording (monitor.hpp) is what appends and saves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.hpp"
#include "daemon/core/error.hpp"
#include "daemon/health/snapshot.hpp"

namespace ov::health {

inline constexpr std::uint16_t kHealthHistoryVersion = 2;

struct RuntimeHealthHistory {
  std::uint16_t version = kHealthHistoryVersion;
  std::vector<RuntimeHealthSnapshot> snapshots;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = RuntimeHealthHistory;
    return record("RuntimeHealthHistory", field("version", &S::version), field("snapshots", &S::snapshots));
  }
  bool operator==(const RuntimeHealthHistory&) const = default;
};

DResult<RuntimeHealthHistory> load_health_history(const std::filesystem::path& path);
DResult<void> save_health_history(const std::filesystem::path& path, const RuntimeHealthHistory& history);
// Appends and drops the oldest until at most `limit` remain.
void append_snapshot(RuntimeHealthHistory& history, RuntimeHealthSnapshot snapshot, std::size_t limit);

}  // namespace ov::health

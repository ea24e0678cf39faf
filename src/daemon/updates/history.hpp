// The update history: one entry per update check or apply, newest last, capped at the
// newest 32, in "update-history.json" beside the update status file.
//
// append_update_history_entry reads the file, appends, cuts and replaces the file
// atomically (pretty JSON, mode 0640, version 1). A file that cannot be read or parsed is
// moved aside to "<name>.corrupt-<unix seconds>" with a warning and a new history starts;
// only when that move fails is the read error returned (and the entry lost).
// load_update_history only reads: an absent file is an empty history.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.hpp"
#include "daemon/core/error.hpp"
#include "daemon/updates/status.hpp"

namespace ov::updates {

inline constexpr std::size_t kUpdateHistoryLimit = 32;
inline constexpr std::string_view kDefaultUpdateStateDir = "/var/lib/yelt-ostrel/runtime";

struct UpdateHistoryEntry {
  std::uint64_t recorded_at_unix = 0;
  std::string action;
  std::string state;
  std::string summary;
  std::optional<std::string> manifest_source;
  std::string manifest_trust;
  std::optional<std::string> signing_key_id;
  std::optional<std::string> trust_summary;
  std::uint64_t available_update_count = 0;
  std::vector<std::string> target_components;
  std::vector<std::string> applied_components;
  std::vector<std::string> unsupported_components;
  std::vector<std::string> warnings;
  bool rollback_performed = false;
  std::optional<std::string> note;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = UpdateHistoryEntry;
    return record("UpdateHistoryEntry", field("recorded_at_unix", &S::recorded_at_unix),
                  field("action", &S::action), field("state", &S::state), field("summary", &S::summary),
                  field("manifest_source", &S::manifest_source, Read::optional, Absent::null),
                  field("manifest_trust", &S::manifest_trust),
                  field("signing_key_id", &S::signing_key_id, Read::optional, Absent::null),
                  field("trust_summary", &S::trust_summary, Read::optional, Absent::null),
                  field("available_update_count", &S::available_update_count),
                  field("target_components", &S::target_components, Read::defaulted),
                  field("applied_components", &S::applied_components, Read::defaulted),
                  field("unsupported_components", &S::unsupported_components, Read::defaulted),
                  field("warnings", &S::warnings, Read::defaulted),
                  field("rollback_performed", &S::rollback_performed),
                  field("note", &S::note, Read::optional, Absent::null));
  }
  bool operator==(const UpdateHistoryEntry&) const = default;
};

struct UpdateHistory {
  std::uint16_t version = 1;
  std::vector<UpdateHistoryEntry> entries;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = UpdateHistory;
    return record("UpdateHistory", field("version", &S::version),
                  field("entries", &S::entries, Read::defaulted));
  }
  bool operator==(const UpdateHistory&) const = default;
};

// The directory of the update state (status, history, update backups): the status path's
// parent ("" for a bare file name), or `fallback` when the path is empty or only a root.
std::filesystem::path update_state_dir(const std::filesystem::path& status_path,
                                       const std::filesystem::path& fallback = kDefaultUpdateStateDir);

// update_state_dir(status_path) / "update-history.json".
std::filesystem::path update_history_path(const std::filesystem::path& status_path);

// Stamped with the current time; the trust fields and warnings are copied from `status`
// and the available count is counted from its components.
UpdateHistoryEntry build_update_history_entry(std::string action, std::string state, const UpdateStatus& status,
                                              std::string summary, std::vector<std::string> target_components,
                                              std::vector<std::string> applied_components,
                                              std::vector<std::string> unsupported_components,
                                              bool rollback_performed, std::optional<std::string> note);

DResult<void> append_update_history_entry(const std::filesystem::path& status_path, UpdateHistoryEntry entry);

// The history beside the status file at `status_path`: empty (version 1) when absent; the
// I/O or JSON error when it cannot be read; version held as 1.
DResult<UpdateHistory> load_update_history(const std::filesystem::path& status_path);

}  // namespace ov::updates

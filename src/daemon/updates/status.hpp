// The saved update status: the outcome of the last update check or apply, one JSON
// document (by default "/var/lib/yelt-ostrel/runtime/update-status.json").
//
// load_update_status: none when the file's metadata cannot be read (it is absent); the I/O
// case when it cannot be read as UTF-8 text; the JSON case when it is not a valid
// UpdateStatus. The version is read as given and held as 1. It never writes the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.hpp"
#include "daemon/core/error.hpp"

namespace ov::updates {

struct UpdateComponentStatus {
  std::string component;
  std::optional<std::string> current_version;
  std::optional<std::string> latest_version;
  bool available = false;
  std::optional<std::string> artifact_url;
  std::string integrity;
  std::optional<std::string> notes;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = UpdateComponentStatus;
    return record("UpdateComponentStatus", field("component", &S::component),
                  field("current_version", &S::current_version, Read::optional, Absent::null),
                  field("latest_version", &S::latest_version, Read::optional, Absent::null),
                  field("available", &S::available),
                  field("artifact_url", &S::artifact_url, Read::optional, Absent::null),
                  field("integrity", &S::integrity),
                  field("notes", &S::notes, Read::optional, Absent::null));
  }
  bool operator==(const UpdateComponentStatus&) const = default;
};

struct UpdateStatus {
  std::uint16_t version = 1;
  std::uint64_t checked_at_unix = 0;
  std::optional<std::string> manifest_source;
  std::string status;
  std::string summary;
  std::string manifest_trust = "unknown";
  std::optional<std::string> signing_key_id;
  std::optional<std::string> trust_summary;
  std::vector<UpdateComponentStatus> components;
  std::vector<std::string> warnings;
  std::optional<std::string> note;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = UpdateStatus;
    return record("UpdateStatus", field("version", &S::version), field("checked_at_unix", &S::checked_at_unix),
                  field("manifest_source", &S::manifest_source, Read::optional, Absent::null),
                  field("status", &S::status), field("summary", &S::summary),
                  field("manifest_trust", &S::manifest_trust, Read::defaulted),
                  field("signing_key_id", &S::signing_key_id, Read::optional, Absent::null),
                  field("trust_summary", &S::trust_summary, Read::optional, Absent::null),
                  field("components", &S::components, Read::defaulted),
                  field("warnings", &S::warnings, Read::defaulted),
                  field("note", &S::note, Read::optional, Absent::null));
  }
  bool operator==(const UpdateStatus&) const = default;
};

DResult<std::optional<UpdateStatus>> load_update_status(const std::filesystem::path& path);

}  // namespace ov::updates

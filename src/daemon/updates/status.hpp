// The saved update status: the outcome of the last update check or apply, one JSON
// document (by default "/var/lib/yelt-ostrel/runtime/update-status.json").
//
// build_update_status derives it from a loaded manifest: for each advertised component the
// installed version (a "--version" run bounded by a deadline, a metadata file, or the health
// snapshot), whether a newer one is on offer and how its artifact is vouched for. It never
// fails. The two fixed records stand in when no manifest is configured or it failed to load.
//
// save_update_status replaces the file atomically (pretty JSON, mode 0640).
// load_update_status: none when the file's metadata cannot be read (it is absent); the I/O
// case when it cannot be read as UTF-8 text; the JSON case when it is not a valid
// UpdateStatus. The version is read as given and held as 1. It never writes the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.hpp"
#include "daemon/core/config.hpp"
#include "daemon/core/error.hpp"
#include "daemon/health/snapshot.hpp"
#include "daemon/updates/artifact.hpp"
#include "daemon/updates/manifest.hpp"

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

// Where the catalogue finds installed versions.
struct UpdateInstallPaths {
  std::filesystem::path daemon_binary;
  std::filesystem::path local_api_binary;
  std::filesystem::path ble_binary;
  std::filesystem::path local_discovery_helper;
  std::filesystem::path setup_ui_root;
  std::filesystem::path setup_ui_nginx_config;
  std::filesystem::path systemd_unit_dir;
};

UpdateInstallPaths update_install_paths(const RuntimeDaemonConfig& config);

// The version the daemon reports for itself when its program cannot say.
inline constexpr std::string_view kDaemonFallbackVersion = "0.1.0";

// "No newer versions were advertised…", "1 component update is available…" or
// "{n} component updates are available from the current update manifest."
std::string available_count_text(std::size_t count);

// `version_deadline` bounds each "--version" run; a killed run counts as a failed one.
UpdateStatus build_update_status(const std::string& manifest_source, std::uint64_t checked_at_unix,
                                 const std::vector<UpdateManifestComponent>& components, const ManifestTrust& trust,
                                 const health::RuntimeHealthSnapshot& snapshot, const UpdateInstallPaths& paths,
                                 std::chrono::seconds version_deadline = kVersionRunDeadline);

UpdateStatus unconfigured_update_status(std::uint64_t checked_at_unix);

// The error's message cut to 200 characters and redacted becomes the summary, trust
// summary and only warning; the trust is the error's level, else "error".
UpdateStatus failed_update_status(const std::string& manifest_source, std::uint64_t checked_at_unix,
                                  const ManifestLoadError& error, const std::string& note);

DResult<void> save_update_status(const std::filesystem::path& path, const UpdateStatus& status);

DResult<std::optional<UpdateStatus>> load_update_status(const std::filesystem::path& path);

}  // namespace ov::updates

/*
 * Builds the update status record that sets each manifest component against what is installed,
 * plus fixed records for the unconfigured and failed cases, and saves or loads that record as
 * JSON. build_update_status maps each component name to a family and probes the installed version
 * through find_installed, by running a program with "--version" or reading a metadata file. It
 * then decides availability, grades integrity and totals the available count into the status and
 * summary.
 */
#include "daemon/updates/status.hpp"

#include <sys/stat.h>

#include "common/fs.hpp"
#include "common/json/record_file.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "daemon/core/command.hpp"
#include "daemon/updates/catalogue.hpp"

namespace ov::updates {

namespace stdfs = std::filesystem;

namespace {

// The error_code overloads turn a filesystem error into false instead of an exception, so an
// unreadable path simply counts as missing.
bool is_file_here(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_regular_file(path, ec);
}

bool path_exists(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::exists(path, ec);
}

// The first non-empty line of a program's "--version" output; none when the run fails
// (a killed run included) or prints nothing but blanks.
std::optional<std::string> program_version(const stdfs::path& program, std::chrono::seconds deadline) {
  // A run that fails, including one killed at `deadline`, gives no version.
  CommandResult run = run_command_with_deadline(program.string(), {"--version"}, deadline);
  if (!run.success) return std::nullopt;
  return first_non_empty_line(run.text);
}

// Any read or JSON failure gives no version; otherwise the file's own version field is returned.
std::optional<std::string> metadata_version(const stdfs::path& file) {
  auto text = fs::read_file(file);
  if (!text) return std::nullopt;
  auto metadata = json::from_text<UpdateArtifactMetadata>(text.value());
  if (!metadata) return std::nullopt;
  return std::move(metadata).value().version;
}

// The directory that holds `file`; "" (the working directory) for a bare name.
stdfs::path directory_of(const stdfs::path& file) { return file.parent_path(); }

struct Installed {
  std::optional<std::string> version;
  // Whether the component counts as available when no version was found.
  bool available_without_version = false;
};

// Each family has its own probe. The daemon always gets a version, kDaemonFallbackVersion when its
// program gives none, so its availability is decided only by comparison. The local API and BLE
// programs are never available without a version. The helper, setup UI and nginx config count as
// available without a version when their file or directory exists. Service units count only when
// all three unit files are present.
Installed find_installed(UpdateFamily family, const health::RuntimeHealthSnapshot& snapshot,
                         const UpdateInstallPaths& paths, std::chrono::seconds deadline) {
  switch (family) {
    case UpdateFamily::daemon: {
      auto v = program_version(paths.daemon_binary, deadline);
      return {v ? std::move(v) : std::optional<std::string>(kDaemonFallbackVersion), false};
    }
    case UpdateFamily::local_api:
      return {program_version(paths.local_api_binary, deadline), false};
    case UpdateFamily::ble:
      return {program_version(paths.ble_binary, deadline), false};
    case UpdateFamily::local_discovery_helper:
      return {program_version(paths.local_discovery_helper, deadline), is_file_here(paths.local_discovery_helper)};
    case UpdateFamily::agent_runtime:
      // The agent runtime's version comes from the health snapshot, not from a probe.
      return {snapshot.runtime_artifacts.ostrel_version, false};
    case UpdateFamily::setup_ui:
      return {metadata_version(paths.setup_ui_root / "yelt-artifact.json"), path_exists(paths.setup_ui_root)};
    case UpdateFamily::setup_ui_nginx_config:
      return {metadata_version(directory_of(paths.setup_ui_nginx_config) / "yelt-ostrel-setup-ui-nginx-config.json"),
              path_exists(paths.setup_ui_nginx_config)};
    case UpdateFamily::service_units:
      return {metadata_version(paths.systemd_unit_dir / "yelt-ostrel-managed-units.json"),
              is_file_here(paths.systemd_unit_dir / "yelt-ostrel-daemon.service") &&
                  is_file_here(paths.systemd_unit_dir / "yelt-ostrel-local-api.service") &&
                  is_file_here(paths.systemd_unit_dir / "yelt-ostrel-ble.service")};
  }
  // Reached only for a value outside the listed families, giving no version and not available.
  return {};
}

bool is_blank(const std::optional<std::string>& text) {
  return !text || trim_unicode_white_space(*text).empty();
}

std::string integrity_of(const UpdateManifestComponent& component, bool recognised, bool verified) {
  // An absent or white-space-only sha256 is graded "missing" whatever else holds.
  if (is_blank(component.sha256)) return "missing";
  // `recognised` means the component name mapped to a family. For example, with a sha256 and a
  // verified manifest, a known component grades "sha256+signed-manifest+artifact-provenance" and
  // an unknown one grades "sha256+signed-manifest".
  if (recognised) return verified ? "sha256+signed-manifest+artifact-provenance" : "sha256+artifact-provenance";
  return verified ? "sha256+signed-manifest" : "sha256";
}

}  // namespace

UpdateInstallPaths update_install_paths(const RuntimeDaemonConfig& config) {
  return UpdateInstallPaths{config.daemon_binary_path,         config.local_api_binary_path,
                            config.ble_binary_path,            config.local_discovery_helper_path,
                            config.setup_ui_root,              config.setup_ui_nginx_config_path,
                            config.systemd_unit_dir};
}

std::string available_count_text(std::size_t count) {
  if (count == 0) return "No newer versions were advertised by the current update manifest.";
  if (count == 1) return "1 component update is available from the current update manifest.";
  return std::to_string(count) + " component updates are available from the current update manifest.";
}

UpdateStatus build_update_status(const std::string& manifest_source, std::uint64_t checked_at_unix,
                                 const std::vector<UpdateManifestComponent>& components, const ManifestTrust& trust,
                                 const health::RuntimeHealthSnapshot& snapshot, const UpdateInstallPaths& paths,
                                 std::chrono::seconds version_deadline) {
  UpdateStatus status;
  status.warnings = trust.warnings;
  const bool verified = trust.level == kTrustVerified;
  std::size_t available_count = 0;
  for (const auto& component : components) {
    const auto family = update_component_family(component.component);
    Installed installed;
    // Unknown component names keep the default Installed, so they have no current version and are
    // never available.
    if (family) installed = find_installed(*family, snapshot, paths, version_deadline);

    UpdateComponentStatus line;
    line.component = component.component;
    // Example: installed "1.2.0" and latest "1.3" gives available. With no installed version, the
    // family's available_without_version decides.
    line.available = installed.version ? version_is_newer(component.latest_version, *installed.version)
                                       : installed.available_without_version;
    line.current_version = std::move(installed.version);
    line.latest_version = component.latest_version;
    line.artifact_url = component.artifact_url;
    line.integrity = integrity_of(component, family.has_value(), verified);
    line.notes = component.notes;
    // The warning is added only when an artifact URL is offered without its sha256; a component
    // with no URL adds no warning.
    if (line.integrity == "missing" && !is_blank(component.artifact_url)) {
      status.warnings.push_back("Update manifest component '" + component.component +
                                "' is missing sha256 integrity metadata.");
    }
    if (line.available) ++available_count;
    status.components.push_back(std::move(line));
  }
  status.version = 1;
  status.checked_at_unix = checked_at_unix;
  status.manifest_source = manifest_source;
  status.status = available_count > 0 ? "update-available" : "current";
  // Joins the trust summary and the count text with one space, e.g. the verified summary followed
  // by "1 component update is available ...".
  status.summary = trust.summary + " " + available_count_text(available_count);
  status.manifest_trust = trust.level;
  status.signing_key_id = trust.signing_key_id;
  status.trust_summary = trust.summary;
  status.note = std::nullopt;
  return status;
}

UpdateStatus unconfigured_update_status(std::uint64_t checked_at_unix) {
  UpdateStatus status;
  status.version = 1;
  status.checked_at_unix = checked_at_unix;
  status.status = "unconfigured";
  status.summary = "Update metadata is unavailable because no manifest source is configured.";
  status.manifest_trust = "unknown";
  status.note = "Set YELT_OSTREL_UPDATE_MANIFEST_SOURCE to an HTTPS URL or local JSON file.";
  return status;
}

UpdateStatus failed_update_status(const std::string& manifest_source, std::uint64_t checked_at_unix,
                                  const ManifestLoadError& error, const std::string& note) {
  // The message is truncated to 200 before redaction, and the same text fills the summary, the
  // trust summary and the single warning.
  const std::string text = redact_secret_like_text(truncate_text(error.message, 200));
  UpdateStatus status;
  status.version = 1;
  status.checked_at_unix = checked_at_unix;
  status.manifest_source = manifest_source;
  status.status = "error";
  status.summary = text;
  // When the error has no trust level, meaning the bytes were never judged, the trust shows
  // "error".
  status.manifest_trust = error.trust_level.value_or("error");
  status.trust_summary = text;
  status.warnings = {text};
  status.note = note;
  return status;
}

DResult<void> save_update_status(const std::filesystem::path& path, const UpdateStatus& status) {
  auto written = fs::write_file_atomic(path, json::to_pretty(status), 0640, "json.tmp");
  if (!written) return Err(DaemonError::io(std::move(written).error()));
  return Ok();
}

DResult<std::optional<UpdateStatus>> load_update_status(const std::filesystem::path& path) {
  OV_ASSIGN_OR_RETURN(auto status, (json::load_record_file<UpdateStatus, DaemonError>(path)));
  // The version is forced to 1 whatever was stored; an absent file passes through as no value.
  if (status) status->version = 1;
  return status;
}

}  // namespace ov::updates

// The apply-updates remote job's body: loads the manifest, installs the available components
// in manifest order with staging, backup, restart and rollback, saves the status, appends the
// history and returns the job's state and summary.
//
// A program is staged beside its target (written whole, mode 0755, fsync'd), checked by
// running it, backed up and renamed over the target, so a running program keeps its old
// file. Backups and restores also go through a temp file renamed into place: nothing is
// written into a file in use, and a power cut leaves the old file or the new one.
//
// Restarting the daemon's own unit is held back until the run is over: a new daemon program
// or new service units record a pending restart, and after the last component (or a failed
// one rolled back) one transient unit is scheduled, the service-update handoff when a daemon
// program was installed, else the delayed restart. Only then are status and history written,
// so the restart cannot cut the run short. When that scheduling fails, the daemon program
// and then the units are rolled back and the run fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/error.hpp"
#include "daemon/health/snapshot.hpp"
#include "daemon/updates/artifact.hpp"
#include "daemon/updates/history.hpp"
#include "daemon/updates/manifest.hpp"
#include "daemon/updates/status.hpp"

namespace ov::updates {

// What an apply run reports: "succeeded" or "failed", and its summary.
struct UpdateApplyOutcome {
  std::string state;
  std::string summary;
  bool operator==(const UpdateApplyOutcome&) const = default;
};

struct UpdateApplyInputs {
  std::string systemctl_bin = "systemctl";
  std::string systemd_run_bin = "systemd-run";
  // The programs, setup UI root, web-server configuration file and unit directory.
  UpdateInstallPaths paths;
  std::filesystem::path update_status_path;
  std::optional<std::string> update_manifest_source;
  std::optional<std::string> update_trust_public_key_path;
  std::chrono::seconds update_timeout{8};
  std::filesystem::path setup_root;
  health::RuntimeHealthSnapshot snapshot;
  std::string device_name;

  // Seams: the clock, the fetches' trust anchors, the bound on each "--version" run, and
  // where the update state lives when the status path names no directory.
  std::function<std::uint64_t()> now_unix;
  UpdateFetchSettings fetch;
  std::chrono::seconds version_deadline = kVersionRunDeadline;
  std::filesystem::path default_state_dir = kDefaultUpdateStateDir;
};

DResult<UpdateApplyOutcome> apply_available_updates(const UpdateApplyInputs& inputs);

// The same with the configured values, in the order the job dispatch passes them.
DResult<UpdateApplyOutcome> apply_available_updates(
    const std::string& systemctl_bin, const std::string& systemd_run_bin, const std::string& daemon_binary_path,
    const std::string& local_api_binary_path, const std::string& ble_binary_path,
    const std::string& local_discovery_helper_path, const std::string& setup_ui_root,
    const std::string& setup_ui_nginx_config_path, const std::string& systemd_unit_dir,
    const std::string& update_status_path, const std::optional<std::string>& update_manifest_source,
    const std::optional<std::string>& update_trust_public_key_path, std::chrono::seconds update_timeout,
    const std::string& setup_root, const health::RuntimeHealthSnapshot& snapshot, const std::string& device_name);

// ---- what one run did, and how it ends ----

struct AppliedUpdate {
  std::string component;
  std::string version;
};

// A restart of the daemon's unit that an install left for the end of the run.
struct PendingDaemonRestart {
  // The first daemon program installed in this run: its component name and the backup of
  // the program it replaced.
  std::optional<std::string> daemon_component;
  std::filesystem::path daemon_backup;
  // The first service-unit install: its component name and backups (daemon, local API, BLE
  // unit, then the metadata file's when there was one).
  std::optional<std::string> units_component;
  std::vector<std::filesystem::path> unit_backups;
  std::optional<std::filesystem::path> units_metadata_backup;

  bool any() const { return daemon_component || units_component; }
};

struct UpdateApplyRun {
  std::vector<std::string> targets;
  std::vector<AppliedUpdate> applied;
  std::vector<std::string> unsupported;
  // The component that failed and the failure's text.
  std::optional<std::string> failed_component;
  std::string failure;
  PendingDaemonRestart pending;
};

// Schedules the pending restart, then saves the status and appends the history entry of a
// run that got past the no-op check.
DResult<UpdateApplyOutcome> finish_update_apply_run(const UpdateApplyInputs& inputs, const std::string& source,
                                                    const LoadedUpdateManifest& loaded, const UpdateStatus& pre_apply,
                                                    UpdateApplyRun run);

struct UpdateApplySuccessTexts {
  std::string note;
  std::string summary;
};
UpdateApplySuccessTexts update_apply_success_texts(std::size_t applied_count, const std::string& device_name,
                                                   const std::vector<std::string>& unsupported, bool daemon_applied);
// "Available updates are currently unsupported by the daemon apply path: {names}."
std::string all_unsupported_update_text(const std::vector<std::string>& unsupported);

// ---- files of the program install ----

// The update state's "update-backups" directory.
std::filesystem::path update_backup_root(const std::filesystem::path& status_path,
                                         const std::filesystem::path& default_state_dir = kDefaultUpdateStateDir);

// Writes the artifact to "{target without extension}.yelt-update-{now}" beside the target,
// mode 0755, creating the directory. A target with no file name below a directory (empty or
// only a root) fails with "cannot update {} because it has no parent directory".
DResult<std::filesystem::path> stage_update_artifact(const std::filesystem::path& target, std::string_view bytes,
                                                     std::uint64_t now_unix);
// Copies an existing regular file to "{label}-{now}-backup" in the backup root (every "/" in
// the label as "-"), mode 0755; else "cannot update {label} because {source} does not exist".
DResult<std::filesystem::path> backup_existing_file(const std::filesystem::path& source,
                                                    const std::filesystem::path& backup_root,
                                                    const std::string& label, std::uint64_t now_unix);
// Puts the backup's content in place of the target, mode 0755, through a temp file renamed
// over it. Both copy in bounded pieces with holes kept (fs::copy_file_atomic).
DResult<void> restore_backup_file(const std::filesystem::path& backup, const std::filesystem::path& target);

}  // namespace ov::updates

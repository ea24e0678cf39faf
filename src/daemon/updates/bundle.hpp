// Update bundles: the setup UI's web files, its web-server configuration and the appliance's
// service units, each shipped as a tar archive (gzip or plain) with "yelt-artifact.json" at
// its top.
//
// A bundle is unpacked into "{name}-{unix}-staged" in the backup root, its metadata and
// content checked, what it replaces backed up, then installed and reloaded; a failed reload
// or restart puts the backups back. The unpacking trusts nothing in the archive: links,
// devices, FIFOs and sockets are refused, as are entry paths that would leave the staging
// directory, and the unpacked size and entry count are bounded. Installed files go through a
// temp file renamed into place.
//
// The service-unit install restarts the local API and BLE services but leaves the daemon's
// own restart to the apply engine, which schedules it once the run is over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/error.hpp"
#include "daemon/updates/artifact.hpp"
#include "daemon/updates/manifest.hpp"

namespace ov::updates {

inline constexpr std::uint64_t kBundleMaxUnpackedBytes = 1073741824;
inline constexpr std::uint64_t kBundleMaxEntries = 100000;

struct BundleInstallTargets {
  std::filesystem::path setup_ui_root;
  std::filesystem::path setup_ui_nginx_config;
  std::filesystem::path systemd_unit_dir;
  std::string systemctl_bin = "systemctl";
};

struct ExtractedSetupUiArtifact {
  UpdateArtifactMetadata metadata;
  std::filesystem::path metadata_path;
  std::filesystem::path browser_dir;
  std::optional<std::filesystem::path> nginx_config;
};
struct ExtractedSetupUiNginxConfigArtifact {
  UpdateArtifactMetadata metadata;
  std::filesystem::path metadata_path;
  std::filesystem::path nginx_config;
};
struct ExtractedManagedServiceUnitArtifact {
  UpdateArtifactMetadata metadata;
  std::filesystem::path metadata_path;
  std::filesystem::path daemon_unit;
  std::filesystem::path local_api_unit;
  std::filesystem::path ble_unit;
};

// Staging, unpacking and reading; the staging directory stays on disk. The metadata checks
// are the installs' first step.
DResult<ExtractedSetupUiArtifact> extract_setup_ui_artifact(const UpdateManifestComponent& component,
                                                            std::string_view bytes,
                                                            const std::filesystem::path& backup_root,
                                                            std::uint64_t now_unix);
DResult<ExtractedSetupUiNginxConfigArtifact> extract_setup_ui_nginx_config_artifact(
    const UpdateManifestComponent& component, std::string_view bytes, const std::filesystem::path& backup_root,
    std::uint64_t now_unix);
DResult<ExtractedManagedServiceUnitArtifact> extract_managed_service_unit_artifact(
    const UpdateManifestComponent& component, std::string_view bytes, const std::filesystem::path& backup_root,
    std::uint64_t now_unix);

// Each returns the installed version text or the failure (rolled back when it came from the
// reload or restarts).
DResult<std::string> apply_setup_ui_update(const UpdateManifestComponent& component, std::string_view bytes,
                                           const std::filesystem::path& backup_root,
                                           const BundleInstallTargets& targets, std::uint64_t now_unix);
DResult<std::string> apply_setup_ui_nginx_config_update(const UpdateManifestComponent& component,
                                                        std::string_view bytes,
                                                        const std::filesystem::path& backup_root,
                                                        const BundleInstallTargets& targets, std::uint64_t now_unix);

// What a unit install leaves for a later rollback.
struct ManagedServiceUnitBackups {
  std::filesystem::path daemon_unit;
  std::filesystem::path local_api_unit;
  std::filesystem::path ble_unit;
  std::optional<std::filesystem::path> metadata;
};
struct ManagedServiceUnitInstall {
  std::string version;
  ManagedServiceUnitBackups backups;
};
// Installs the units, reloads systemd and restarts the local API and BLE services; the
// daemon's own restart is the caller's.
DResult<ManagedServiceUnitInstall> apply_managed_service_unit_update(const UpdateManifestComponent& component,
                                                                     std::string_view bytes,
                                                                     const std::filesystem::path& backup_root,
                                                                     const BundleInstallTargets& targets,
                                                                     std::uint64_t now_unix);
// Puts the units back after the failure `e`, reloads and restarts the two services; the
// component's failure ("{e}; restored previous managed service units ...", or a restore error).
DaemonError roll_back_managed_service_units(const ManagedServiceUnitBackups& backups,
                                            const BundleInstallTargets& targets, const std::string& e);

// ---- helpers ----

DResult<std::filesystem::path> backup_existing_directory(const std::filesystem::path& dir,
                                                         const std::filesystem::path& backup_root,
                                                         std::uint64_t now_unix);
// Replaces the target tree with a copy of the source tree; a link standing at the target is
// removed and a real folder made in its place, whatever folder the link led to is left alone.
DResult<void> restore_backup_directory(const std::filesystem::path& source, const std::filesystem::path& target);
// Copies a tree. The destination folder gets the mode of the folder that `source` leads to
// (a link given as the source is followed; links inside the tree are not). Inside, a
// symbolic link is copied as a link, never followed; a FIFO, socket or device fails with
// "cannot copy {}: not a regular file, directory or symbolic link". The destination and
// every folder the copy makes or enters below it must be a real folder, looked at without
// following links: a link or a file there fails with "cannot copy into {}: ..." naming its
// path, and nothing is written or chmod-ed through it (the destination's missing ancestors
// are created as for any path). Files are copied in bounded pieces with their holes kept
// (fs::copy_new_file_at), so memory does not grow with the largest file and a sparse file
// stays sparse.
DResult<void> copy_directory_tree(const std::filesystem::path& source, const std::filesystem::path& destination);
// Removes the tree at `dir`; a link standing there (also when named "dir/" or "dir/.") is
// removed itself, never followed.
DResult<void> remove_dir_if_exists(const std::filesystem::path& dir);
Result<void, std::string> reload_and_verify_nginx(const std::string& systemctl_bin);
Result<void, std::string> reload_systemd_units(const std::string& systemctl_bin);
std::filesystem::path setup_ui_nginx_config_metadata_path(const std::filesystem::path& config_path);

}  // namespace ov::updates

// The apply-updates remote job's body: loads the manifest, installs the available components
// in manifest order with staging, backup, restart and rollback, saves the status, appends the
// history and returns the job's state and summary.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "daemon/core/error.hpp"
#include "daemon/health/snapshot.hpp"

namespace ov::updates {

// What an apply run reports: "succeeded" or "failed", and its summary.
struct UpdateApplyOutcome {
  std::string state;
  std::string summary;
  bool operator==(const UpdateApplyOutcome&) const = default;
};

DResult<UpdateApplyOutcome> apply_available_updates(
    const std::string& systemctl_bin, const std::string& systemd_run_bin, const std::string& daemon_binary_path,
    const std::string& local_api_binary_path, const std::string& ble_binary_path,
    const std::string& local_discovery_helper_path, const std::string& setup_ui_root,
    const std::string& setup_ui_nginx_config_path, const std::string& systemd_unit_dir,
    const std::string& update_status_path, const std::optional<std::string>& update_manifest_source,
    const std::optional<std::string>& update_trust_public_key_path, std::chrono::seconds update_timeout,
    const std::string& setup_root, const health::RuntimeHealthSnapshot& snapshot, const std::string& device_name);

}  // namespace ov::updates

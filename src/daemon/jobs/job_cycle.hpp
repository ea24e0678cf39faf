// One remote job cycle: claim at most one queued job, run it through the dispatch, report
// its terminal state (or upload its support bundle instead), record the outcome in the bridge
// state's last_error and queue an undelivered report in the outbox.
//
// Never: runs a second job, retries an action, or writes last_error before the report or
// upload was tried (an error up to the claim leaves it as it was). last_error is written
// into a fresh read of the bridge state, changing only that field, so a credential renewed
// meanwhile by a bridge is kept. The caller owns the loop: it calls again until none.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "daemon/core/config.hpp"
#include "daemon/core/error.hpp"
#include "daemon/health/snapshot.hpp"

namespace ov::jobs {

// The loop logs the fields in this order.
struct CloudJobOutcome {
  std::string job_id;
  std::string action_kind;
  std::string state;
  bool uploaded_support_bundle = false;
  bool queued_for_retry = false;
  bool operator==(const CloudJobOutcome&) const = default;
};

// What one cycle is given, copied from the configuration when it starts.
struct CloudJobContext {
  CloudSyncConfig cloud;
  std::string state_path;
  std::string history_path;
  std::string update_status_path;
  std::string bootstrap_complete_path;
  std::optional<std::string> update_manifest_source;
  std::optional<std::string> update_trust_public_key_path;
  std::chrono::seconds update_timeout{8};
  std::string systemctl_bin;
  std::string systemd_run_bin;
  std::string daemon_binary_path;
  std::string local_api_binary_path;
  std::string ble_binary_path;
  std::string local_discovery_helper_path;
  std::string setup_ui_root;
  std::string setup_ui_nginx_config_path;
  std::string systemd_unit_dir;
  std::string setup_root;
  std::string ostrel_cli_path;  // cli_executable_path() when the cycle starts
  health::RuntimeHealthSnapshot health_snapshot;
  // The managed SSH user's home; fixed on a device, a temp folder in tests.
  std::string ssh_user_home = "/home/yelt";
  // How long a factory reset waits for the onboarding service to write the state again.
  std::chrono::milliseconds factory_reset_timeout{10000};
};

CloudJobContext build_cloud_job_context(const RuntimeDaemonConfig& config, const CloudSyncConfig& cloud,
                                        const health::RuntimeHealthSnapshot& snapshot);

// None without a cloud part; else the blocking cycle with a context built now.
DResult<std::optional<CloudJobOutcome>> process_cloud_job_once(const RuntimeDaemonConfig& config,
                                                               const health::RuntimeHealthSnapshot& snapshot);

// None without bootstrap state, before setup is complete, without a device id, or when the
// cloud has nothing queued.
DResult<std::optional<CloudJobOutcome>> process_cloud_job_once_blocking(const CloudJobContext& context);

}  // namespace ov::jobs

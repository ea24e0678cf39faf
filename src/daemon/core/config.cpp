/*
 * Turns parsed CliArgs into the daemon's configuration. build_cloud_sync_config decides whether a
 * cloud part exists, overlay_cli_args lays the given settings over a base config and attaches that
 * part, and derive_loop_parameters computes the main loop's pacing. The timeouts and the outbox
 * cap given on the command line are raised to at least 1; an unset option keeps the base value.
 */
#include "daemon/core/config.hpp"

#include <algorithm>

#include "daemon/core/cli_args.hpp"

namespace ov {
namespace {

// Maps 0 to 1 and keeps every other value, e.g. 0 -> 1, 8 -> 8.
std::uint64_t at_least_one(std::uint64_t v) { return std::max<std::uint64_t>(v, 1); }

}  // namespace

Result<std::optional<CloudSyncConfig>, std::string> build_cloud_sync_config(const CliArgs& args) {
  const bool has_url = args.cloud_api_base_url.has_value();
  const bool has_key = args.cloud_prototype_access_key.has_value();
  // Neither given means no cloud sync, which is a success, not an error.
  if (!has_url && !has_key) return std::optional<CloudSyncConfig>{};
  // has_url != has_key holds exactly when one of the two is set without the other.
  if (has_url != has_key) return Err(std::string(kHalfGivenCloudMessage));

  CloudSyncConfig cloud;
  cloud.api_base_url = *args.cloud_api_base_url;
  cloud.prototype_access_key = *args.cloud_prototype_access_key;
  if (args.cloud_state_path) cloud.bridge_state_path = *args.cloud_state_path;
  if (args.cloud_outbox_path) cloud.outbox_path = *args.cloud_outbox_path;
  if (args.cloud_timeout_seconds) {
    cloud.request_timeout = Seconds(at_least_one(*args.cloud_timeout_seconds));
  }
  // The outbox cap reuses the history-size option, raised to at least 1, so one option sizes both.
  if (args.max_history_entries) cloud.max_outbox_entries = at_least_one(*args.max_history_entries);
  return std::optional<CloudSyncConfig>{std::move(cloud)};
}

RuntimeDaemonConfig overlay_cli_args(RuntimeDaemonConfig config, const CliArgs& args,
                                     std::optional<CloudSyncConfig> cloud) {
  // Only a given value replaces the field; an unset option leaves the base path.
  auto keep_or_replace = [](std::string& field, const std::optional<std::string>& value) {
    if (value) field = *value;
  };
  keep_or_replace(config.state_path, args.state_path);
  keep_or_replace(config.history_path, args.history_path);
  keep_or_replace(config.systemctl_bin, args.systemctl_bin);
  keep_or_replace(config.systemd_run_bin, args.systemd_run_bin);
  keep_or_replace(config.daemon_binary_path, args.daemon_binary_path);
  keep_or_replace(config.local_api_binary_path, args.local_api_binary_path);
  keep_or_replace(config.ble_binary_path, args.ble_binary_path);
  keep_or_replace(config.local_discovery_helper_path, args.local_discovery_helper_path);
  keep_or_replace(config.setup_ui_root, args.setup_ui_root);
  keep_or_replace(config.setup_ui_nginx_config_path, args.setup_ui_nginx_config_path);
  keep_or_replace(config.setup_root, args.setup_root);
  keep_or_replace(config.update_status_path, args.update_status_path);

  // Assigned outright, not overlaid: an unset option clears whatever `config` held here, which for
  // defaults() is already unset.
  config.update_trust_public_key_path = args.update_trust_public_key_path;
  config.network_probe_target = args.network_probe_target;
  config.update_manifest_source = args.update_manifest_source;

  // Copied as given, unlike the outbox cap from the same option, so 0 stays 0 here.
  if (args.max_history_entries) config.max_history_entries = *args.max_history_entries;
  if (args.network_probe_timeout_seconds) {
    config.network_probe_timeout = Seconds(at_least_one(*args.network_probe_timeout_seconds));
  }
  if (args.update_timeout_seconds) {
    config.update_timeout = Seconds(at_least_one(*args.update_timeout_seconds));
  }
  // Set even when `cloud` is empty, so the result's cloud part is exactly what
  // build_cloud_sync_config decided.
  config.cloud = std::move(cloud);
  return config;
}

// Tick defaults to 15 and is clamped to 5..60; the cadence defaults to 60 and is at least one
// tick; the ratio is floored integer division, at least 1. E.g. interval 7 and health 20: tick 7,
// cadence 20, every 2 ticks; interval 100 and health 30: tick 60, cadence 60, every tick.
LoopParameters derive_loop_parameters(const CliArgs& args) {
  LoopParameters p;
  p.tick_interval_seconds = std::clamp<std::uint64_t>(args.work_discovery_interval_seconds.value_or(15), 5, 60);
  p.health_write_cadence_seconds =
      std::max(args.health_write_interval_seconds.value_or(60), p.tick_interval_seconds);
  p.health_history_write_every_n_ticks =
      at_least_one(p.health_write_cadence_seconds / p.tick_interval_seconds);
  return p;
}

}  // namespace ov

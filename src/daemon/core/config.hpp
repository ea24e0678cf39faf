// The daemon's configuration: built once at start-up from built-in defaults, the
// environment and the command line, then read-only. Tasks take copies.
//
// Start-up: CliArgs (cli_args.hpp) -> build_cloud_sync_config -> defaults() ->
// overlay_cli_args; in loop mode derive_loop_parameters.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace ov {

using Seconds = std::chrono::seconds;

struct ServiceMonitor {
  std::string unit;
  std::string label;
  bool required = false;
  bool auto_recover = false;
  bool operator==(const ServiceMonitor&) const = default;
};

struct CloudSyncConfig {
  std::string api_base_url;
  std::string prototype_access_key;
  std::string bridge_state_path = "/var/lib/yelt-ostrel/runtime/cloud-bridge-state.json";
  std::string outbox_path = "/var/lib/yelt-ostrel/runtime/cloud-outbox.json";
  Seconds request_timeout{8};
  std::uint64_t max_outbox_entries = 96;
  bool operator==(const CloudSyncConfig&) const = default;
};

struct RuntimeDaemonConfig {
  std::string state_path = "/var/lib/yelt-ostrel/bootstrap-state.json";
  std::string history_path = "/var/lib/yelt-ostrel/runtime/health-history.json";
  std::string update_status_path = "/var/lib/yelt-ostrel/runtime/update-status.json";
  std::string bootstrap_complete_path = "/var/lib/yelt-ostrel/bootstrap-complete";
  std::string systemctl_bin = "systemctl";
  std::string systemd_run_bin = "systemd-run";
  std::string daemon_binary_path = "/usr/local/bin/ov-daemon";
  std::string local_api_binary_path = "/usr/local/bin/ov-local-api";
  std::string ble_binary_path = "/usr/local/bin/ov-ble";
  std::string local_discovery_helper_path = "/usr/local/sbin/configure_local_discovery.sh";
  std::string setup_ui_root = "/var/www/yelt-ostrel/setup-ui/browser";
  std::string setup_ui_nginx_config_path = "/etc/nginx/sites-available/yelt-ostrel-setup-ui.conf";
  std::string systemd_unit_dir = "/etc/systemd/system";
  std::string state_root = "/var/lib/yelt-ostrel";
  std::string setup_root = "/var/lib/yelt-ostrel/setup";
  std::string ostrel_cli_path = "/usr/local/bin/ostrel";
  std::vector<ServiceMonitor> service_monitors = default_service_monitors();
  std::optional<std::string> update_manifest_source;
  std::optional<std::string> update_trust_public_key_path;
  std::optional<std::string> network_probe_target;
  std::optional<CloudSyncConfig> cloud;
  Seconds update_timeout{8};
  Seconds gateway_turn_timeout{300};
  Seconds network_probe_timeout{3};
  Seconds auto_recovery_cooldown{300};
  std::uint64_t max_history_entries = 96;

  // The built-in defaults (a default-constructed value).
  static RuntimeDaemonConfig defaults() { return RuntimeDaemonConfig{}; }
  static std::vector<ServiceMonitor> default_service_monitors() {
    return {
        {"yelt-ostrel-ble.service", "BLE onboarding", false, true},
        {"yelt-ostrel-local-api.service", "Local setup API", true, true},
        {"yelt-ostrel-gateway.service", "Ostrel gateway", true, true},
        {"nginx.service", "Nginx", true, true},
        {"avahi-daemon.service", "Local discovery", true, true},
    };
  }
  bool operator==(const RuntimeDaemonConfig&) const = default;
};

struct CliArgs;

inline constexpr const char* kHalfGivenCloudMessage =
    "yelt Cloud daemon sync requires both YELT_CLOUD_API_BASE_URL and YELT_CLOUD_API_PROTOTYPE_ACCESS_KEY";

// No cloud part when neither the base address nor the access key is set; the error
// kHalfGivenCloudMessage when only one is; else the cloud part with its defaults filled in.
Result<std::optional<CloudSyncConfig>, std::string> build_cloud_sync_config(const CliArgs& args);

// Lays the parsed settings over `defaults` and sets its cloud part.
RuntimeDaemonConfig overlay_cli_args(RuntimeDaemonConfig defaults, const CliArgs& args,
                                     std::optional<CloudSyncConfig> cloud);

// The main loop's pacing, fixed when it starts.
struct LoopParameters {
  std::uint64_t tick_interval_seconds = 15;          // clamped to 5..60
  std::uint64_t health_write_cadence_seconds = 60;   // at least the tick
  std::uint64_t health_history_write_every_n_ticks = 4;  // cadence / tick, at least 1
  bool operator==(const LoopParameters&) const = default;
};
LoopParameters derive_loop_parameters(const CliArgs& args);

inline constexpr const char* kCliBinPathEnv = "YELT_OSTREL_CLI_BIN_PATH";
inline constexpr const char* kDefaultCliExecutablePath = "/usr/local/bin/ostrel";

// The agent runtime's command-line program: YELT_OSTREL_CLI_BIN_PATH as given (read at every
// call, not trimmed, empty allowed) when set and valid UTF-8, else "/usr/local/bin/ostrel".
std::string cli_executable_path();

// The agent runtime's local runs API, read by the gateway at every turn: the address as
// given minus trailing "/", the port (u16 decimal, one optional "+"; else the default) and the
// bearer key. The runtime is provisioned with the default key; a device that sets its own
// passes it in the variable. The key is never logged nor stored.
inline constexpr const char* kOstrelApiServerUrlEnv = "OSTREL_API_SERVER_URL";
inline constexpr const char* kOstrelApiServerPortEnv = "OSTREL_API_SERVER_PORT";
inline constexpr const char* kOstrelApiServerKeyEnv = "OSTREL_API_SERVER_KEY";
inline constexpr const char* kDefaultOstrelApiServerUrl = "http://127.0.0.1";
inline constexpr std::uint16_t kDefaultOstrelApiServerPort = 8642;
inline constexpr const char* kDefaultOstrelApiServerKey = "MoonSaltKite482%";

}  // namespace ov

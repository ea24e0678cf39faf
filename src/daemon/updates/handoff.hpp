// The two start-up handoffs, each run by the daemon program in a transient unit of its own
// a few seconds after a remote job scheduled it.
//
// complete_service_update_handoff restarts the daemon's unit after a new program was
// installed; when the unit does not come up active it puts the backup program back (a temp
// copy beside the target, mode 0755, renamed into place, so a running program file is never
// written into) and restarts once more.
//
// The schedule_* calls create those transient units with `systemd-run` (one-shot, collected
// when done, firing 3 s later) and return the runner's text result unchanged:
// schedule_service_update_handoff the one that runs the newly installed daemon program in
// its service-update mode, schedule_delayed_daemon_restart_handoff the one that restarts the
// daemon's unit. The job-side calls are bounded by kJobCommandDeadline.
//
// complete_runtime_cleanup_handoff stops the gateway, removes the managed agent runtime,
// stops the daemon, removes its health and update state, and starts the daemon afresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/command.hpp"
#include "daemon/core/error.hpp"

namespace ov::updates {

inline constexpr std::string_view kDaemonUnit = "yelt-ostrel-daemon.service";
inline constexpr const char* kGatewayUnitPathEnv = "YELT_OSTREL_GATEWAY_SERVICE_UNIT_PATH";
inline constexpr std::string_view kGatewayUnitFile = "/etc/systemd/system/yelt-ostrel-gateway.service";

// Past this a `systemctl` or `systemd-run` call of a remote job is killed and fails, so a
// hung service manager cannot hold the main loop.
inline constexpr std::chrono::seconds kJobCommandDeadline{300};

// The 9 arguments of the delayed restart of the daemon's own unit, named after `now_unix`.
std::vector<std::string> delayed_daemon_restart_args(const std::string& systemctl_bin, std::uint64_t now_unix);
CommandResult schedule_delayed_daemon_restart_handoff(const std::string& systemd_run_bin,
                                                      const std::string& systemctl_bin);

// What the runtime-cleanup unit needs to know; the environment values are those of the
// gateway unit file and command-line program variables, when set (even empty).
struct RuntimeCleanupHandoffArgs {
  std::string systemctl_bin;
  std::string daemon_binary_path;
  std::string history_path;
  std::string update_status_path;
  std::string setup_root;
  std::optional<std::string> gateway_unit_path_env;
  std::optional<std::string> cli_bin_path_env;
};
// The 16 arguments of the runtime-cleanup unit, named after `now_unix`. A transient unit does
// not inherit the daemon's environment, so each of the two variables that is set is passed
// on as "--setenv=NAME=VALUE" after "3s" (gateway unit path first; values as they are): the
// handoff then removes the same unit file and program as this daemon would.
std::vector<std::string> runtime_cleanup_handoff_args(const RuntimeCleanupHandoffArgs& args, std::uint64_t now_unix);
// Reads the two variables from the environment and starts the unit.
CommandResult schedule_runtime_cleanup_handoff(const std::string& systemd_run_bin, RuntimeCleanupHandoffArgs args);

// The 16 arguments of the service-update unit, named after the daemon's unit and `now_unix`;
// paths as text (invalid UTF-8 replaced).
std::vector<std::string> service_update_handoff_args(const std::filesystem::path& daemon_binary_path,
                                                     const std::string& systemctl_bin,
                                                     const std::filesystem::path& backup_path,
                                                     std::uint64_t now_unix);
CommandResult schedule_service_update_handoff(const std::string& systemd_run_bin,
                                              const std::filesystem::path& daemon_binary_path,
                                              const std::string& systemctl_bin,
                                              const std::filesystem::path& backup_path, std::uint64_t now_unix);

DResult<void> complete_service_update_handoff(const std::string& systemctl_bin, const std::string& unit,
                                              const std::filesystem::path& target,
                                              const std::filesystem::path& backup);

DResult<void> complete_runtime_cleanup_handoff(const std::string& systemctl_bin,
                                               const std::filesystem::path& history_path,
                                               const std::filesystem::path& update_status_path,
                                               const std::filesystem::path& setup_root);

}  // namespace ov::updates

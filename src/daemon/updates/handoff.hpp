// The two start-up handoffs, each run by the daemon program in a transient unit of its own
// a few seconds after a remote job scheduled it.
//
// complete_service_update_handoff restarts the daemon's unit after a new program was
// installed; when the unit does not come up active it puts the backup program back (a temp
// copy beside the target, mode 0755, renamed into place, so a running program file is never
// written into) and restarts once more.
//
// schedule_service_update_handoff creates the transient unit (one-shot, collected when done,
// firing 3 s later) that runs the newly installed daemon program in its service-update mode;
// schedule_delayed_daemon_restart_handoff the one that restarts the daemon's unit. Both
// return the `systemd-run` runner's text result unchanged.
//
// complete_runtime_cleanup_handoff stops the gateway, removes the managed agent runtime,
// stops the daemon, removes its health and update state, and starts the daemon afresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/core/command.hpp"
#include "daemon/core/error.hpp"

namespace ov::updates {

inline constexpr std::string_view kDaemonUnit = "yelt-ostrel-daemon.service";
inline constexpr std::string_view kGatewayUnitFile = "/etc/systemd/system/yelt-ostrel-gateway.service";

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

CommandResult schedule_delayed_daemon_restart_handoff(const std::string& systemd_run_bin,
                                                      const std::string& systemctl_bin);

DResult<void> complete_service_update_handoff(const std::string& systemctl_bin, const std::string& unit,
                                              const std::filesystem::path& target,
                                              const std::filesystem::path& backup);

DResult<void> complete_runtime_cleanup_handoff(const std::string& systemctl_bin,
                                               const std::filesystem::path& history_path,
                                               const std::filesystem::path& update_status_path,
                                               const std::filesystem::path& setup_root);

}  // namespace ov::updates

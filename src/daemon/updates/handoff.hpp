// The two start-up handoffs, each run by the daemon program in a transient unit of its own
// a few seconds after a remote job scheduled it.
//
// complete_service_update_handoff restarts the daemon's unit after a new program was
// installed; when the unit does not come up active it puts the backup program back (a temp
// copy beside the target, mode 0755, renamed into place, so a running program file is never
// written into) and restarts once more.
//
// complete_runtime_cleanup_handoff stops the gateway, removes the managed agent runtime,
// stops the daemon, removes its health and update state, and starts the daemon afresh.
#pragma once

#include <filesystem>
#include <string>

#include "daemon/core/error.hpp"

namespace ov::updates {

inline constexpr std::string_view kDaemonUnit = "yelt-ostrel-daemon.service";
inline constexpr std::string_view kGatewayUnitFile = "/etc/systemd/system/yelt-ostrel-gateway.service";

DResult<void> complete_service_update_handoff(const std::string& systemctl_bin, const std::string& unit,
                                              const std::filesystem::path& target,
                                              const std::filesystem::path& backup);

DResult<void> complete_runtime_cleanup_handoff(const std::string& systemctl_bin,
                                               const std::filesystem::path& history_path,
                                               const std::filesystem::path& update_status_path,
                                               const std::filesystem::path& setup_root);

}  // namespace ov::updates

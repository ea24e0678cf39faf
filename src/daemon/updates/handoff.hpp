// The two start-up handoffs that finish work begun by an earlier run of the daemon: the
// restart after the daemon's own program was updated (with rollback to the backup), and the
// removal of the managed agent runtime.
//
// This build cannot carry them out yet: both fail with a message saying so.
#pragma once

#include <string>

#include "daemon/core/error.hpp"

namespace ov::updates {

DResult<void> complete_service_update_handoff(const std::string& systemctl_bin, const std::string& unit,
                                              const std::string& target, const std::string& backup);

DResult<void> complete_runtime_cleanup_handoff(const std::string& systemctl_bin,
                                               const std::string& history_path,
                                               const std::string& update_status_path,
                                               const std::string& setup_root);

}  // namespace ov::updates

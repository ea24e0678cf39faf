// The two bridge loops that the main loop starts on their own threads, each with its own
// copy of the configuration: browser shell sessions (shell_bridge.hpp) and device file
// operations (declared in file_bridge.hpp). Each returns at once without a cloud part;
// otherwise it never returns, ticking every 250 ms.
#pragma once

#include "daemon/core/config.hpp"
#include "daemon/shell_files/file_bridge.hpp"

namespace ov::shell_files {

void run_cloud_shell_bridge(RuntimeDaemonConfig config);

}  // namespace ov::shell_files

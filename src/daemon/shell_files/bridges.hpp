// The two bridge loops that the main loop starts on their own threads, each with its own
// copy of the configuration: browser shell sessions and device file operations. Each
// returns at once without a cloud part; otherwise it never returns, ticking every 250 ms.
//
// The shell bridge is in shell_bridge.cpp. This build serves no file operations yet: the
// file bridge only idles.
#pragma once

#include "daemon/core/config.hpp"

namespace ov::shell_files {

void run_cloud_shell_bridge(RuntimeDaemonConfig config);
void run_cloud_file_bridge(RuntimeDaemonConfig config);

}  // namespace ov::shell_files

/*
 * With a cloud part, the shell bridge never returns and idles in 250 ms sleeps; without one it
 * returns at once.
 */
#include "daemon/shell_files/bridges.hpp"

#include <chrono>
#include <thread>

namespace ov::shell_files {
namespace {

void idle_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

}  // namespace

void run_cloud_shell_bridge(RuntimeDaemonConfig config) {
  if (!config.cloud) return;
  idle_forever();
}

}  // namespace ov::shell_files

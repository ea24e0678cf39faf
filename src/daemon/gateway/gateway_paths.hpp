// The fixed places and bounds of the gateway's command-line side, gathered so that tests can
// point them into a temp directory. A default-constructed value is the device's layout.
//
// - session_map: the cloud-session to agent-session map.
// - current_session: the persistent gateway session id (plain text, no line feed).
// - agent_home: the agent runtime's home, made ready (with its `.yelt_me_data/Sessions`
//   folder) by the file manager's ensure_ostrel_home_root before each snapshot.
// - session_command_bound: how long one session look-up, creation or rename may run before it
//   is killed and counted as failed.
// Every gateway child is also killed once either of its output streams passes
// kGatewayChildOutputCap (16 MiB).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>

#include "daemon/shell_files/file_roots.hpp"

namespace ov::gateway {

inline constexpr std::size_t kGatewayChildOutputCap = 16u * 1024 * 1024;

struct GatewayPaths {
  std::filesystem::path session_map = "/var/lib/yelt-ostrel/runtime/gateway-session-map.json";
  std::filesystem::path current_session = "/var/lib/yelt-ostrel/runtime/gateway-current-session.txt";
  std::filesystem::path agent_home = std::filesystem::path(shell_files::kOstrelHomePath);
  std::chrono::seconds session_command_bound{120};
};

}  // namespace ov::gateway

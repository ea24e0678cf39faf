// The browser shell bridge: every 250 ms (counted from the end of a tick) one tick claims
// at most one shell command from the cloud, after forwarding the output of every live
// session and reporting the sessions whose shell ended.
//
// - One tick: identity (none ends every shell without a report), flush, claim, command.
//   Only an identity load or claim failure is returned; the loop logs it and goes on, as it
//   does with anything a tick throws. The task never ends.
// - The flush is bounded: per tick a session's drain stops at an empty queue, a failed post,
//   as many chunks as the queue held when the drain began, or one second; its end is noted
//   only once its output is taken, so neither the bound nor the exit drops output.
// - Reports are posted once, never queued nor written to the outbox; summaries are sent
//   whole. Device and session ids are percent-encoded into the paths.
// The bridge thread alone owns the session map; nothing of it is written to disk.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/cloud_link/bridge_state.hpp"
#include "daemon/cloud_link/signed_request.hpp"
#include "daemon/cloud_messages/bridge_claims.hpp"
#include "daemon/cloud_messages/shell_posts.hpp"
#include "daemon/core/config.hpp"
#include "daemon/core/error.hpp"
#include "daemon/shell_files/shell_process.hpp"

namespace ov::shell_files {

inline constexpr std::chrono::milliseconds kShellBridgePause{250};
inline constexpr std::chrono::milliseconds kShellDrainTimeBudget{1000};

// POST .../shell-sessions/claim-next with the body {}: 204 gives none, any other reply below
// 400 must read as a command ("failed to decode cloud response from {url}: {reader text}").
cloud_link::CloudResult<std::optional<cloud_messages::ClaimShellSessionCommandResponse>>
claim_next_shell_session_command(const CloudSyncConfig& cloud, std::string_view device_id,
                                 std::string_view credential);
// POST .../shell-sessions/{session}/state; any reply below 400 is success, its body unread.
cloud_link::CloudResult<void> post_shell_session_state(const CloudSyncConfig& cloud, std::string_view device_id,
                                                       std::string_view session_id,
                                                       const cloud_messages::UpdateShellSessionStateRequest& request,
                                                       std::string_view credential);
// POST .../shell-sessions/{session}/chunks; any reply below 400 is success, its body unread.
cloud_link::CloudResult<void> post_shell_session_output(const CloudSyncConfig& cloud, std::string_view device_id,
                                                        std::string_view session_id,
                                                        const cloud_messages::AppendShellSessionOutputRequest& request,
                                                        std::string_view credential);

// One tick; see above.
DResult<void> tick_cloud_shell_bridge(const RuntimeDaemonConfig& config, ShellSessionMap& sessions);

// Forwards buffered output in ascending id order, then terminates and reports the sessions
// noted as ended, in the order noted. Failures are logged.
void flush_browser_shell_sessions(const RuntimeDaemonConfig& config, const std::string& device_id,
                                  cloud_link::CloudBridgeState& state, ShellSessionMap& sessions);

// Runs one claimed command ("start", "input", "resize", "close", matched exactly) and
// reports its state when it has one. Failures are logged.
void process_claimed_shell_command(const RuntimeDaemonConfig& config, const std::string& device_id,
                                   cloud_link::CloudBridgeState& state, ShellSessionMap& sessions,
                                   const cloud_messages::ClaimShellSessionCommandResponse& command);

// "start": replaces the session of the command's id with a new shell at the command's
// window size. On failure no session of that id is left.
DResult<void> start_browser_shell_session(ShellSessionMap& sessions,
                                          const cloud_messages::ClaimShellSessionCommandResponse& command);

// Runs `tick` and logs its error, or anything it throws, as WARN "failed to process yelt
// Cloud browser shell bridge".
void run_logged_shell_bridge_tick(const std::function<DResult<void>()>& tick);

}  // namespace ov::shell_files

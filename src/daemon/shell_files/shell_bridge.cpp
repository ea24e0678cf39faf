#include "daemon/shell_files/shell_bridge.hpp"

#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "daemon/cloud_link/authenticated_call.hpp"
#include "daemon/cloud_messages/vocabulary.hpp"
#include "daemon/shell_files/bridges.hpp"

namespace ov::shell_files {

namespace vocab = cloud_messages::vocab;
using cloud_link::CloudBridgeState;
using cloud_link::CloudResult;
using cloud_messages::ClaimShellSessionCommandResponse;

namespace {

constexpr std::string_view kSummaryConnected = "Browser shell session connected.";
constexpr std::string_view kSummaryExited = "Browser shell session exited.";
constexpr std::string_view kSummaryClosedByCloud = "Browser shell session closed by yelt Cloud.";
constexpr std::string_view kSummaryNotActive = "Browser shell session is not active on the device.";

std::string session_path(std::string_view device_id, std::string_view session_id, std::string_view what) {
  return cloud_link::device_api_path(device_id,
                                     "/shell-sessions/" + cloud_link::encode_path_segment(session_id) + std::string(what));
}

// POST .../shell-sessions/{session}{what}; any reply below 400 is success, its body unread.
template <class Record>
CloudResult<void> post_to_session(const CloudSyncConfig& cloud, std::string_view device_id,
                                  std::string_view session_id, std::string_view what, const Record& record,
                                  std::string_view credential) {
  return cloud_link::post_json_signed_no_content(cloud, session_path(device_id, session_id, what), record,
                                                 credential);
}

struct StateReport {
  std::string_view state;
  std::string summary;
};

DResult<void> publish_state(const CloudSyncConfig& cloud, const std::string& device_id, CloudBridgeState& state,
                            const std::string& session_id, const StateReport& report) {
  const cloud_messages::UpdateShellSessionStateRequest request{std::string(report.state), report.summary};
  return cloud_link::device_authenticated_cloud_call(cloud, state, [&](const std::string& credential) {
    return post_shell_session_state(cloud, device_id, session_id, request, credential);
  });
}

}  // namespace

CloudResult<std::optional<ClaimShellSessionCommandResponse>> claim_next_shell_session_command(
    const CloudSyncConfig& cloud, std::string_view device_id, std::string_view credential) {
  return cloud_link::post_signed_claim<ClaimShellSessionCommandResponse>(
      cloud, cloud_link::device_api_path(device_id, "/shell-sessions/claim-next"), "{}", credential);
}

CloudResult<void> post_shell_session_state(const CloudSyncConfig& cloud, std::string_view device_id,
                                           std::string_view session_id,
                                           const cloud_messages::UpdateShellSessionStateRequest& request,
                                           std::string_view credential) {
  return post_to_session(cloud, device_id, session_id, "/state", request, credential);
}

CloudResult<void> post_shell_session_output(const CloudSyncConfig& cloud, std::string_view device_id,
                                            std::string_view session_id,
                                            const cloud_messages::AppendShellSessionOutputRequest& request,
                                            std::string_view credential) {
  return post_to_session(cloud, device_id, session_id, "/chunks", request, credential);
}

void flush_browser_shell_sessions(const RuntimeDaemonConfig& config, const std::string& device_id,
                                  CloudBridgeState& state, ShellSessionMap& sessions) {
  if (!config.cloud) return;
  const CloudSyncConfig& cloud = *config.cloud;
  using Clock = std::chrono::steady_clock;

  std::vector<std::string> ids;
  for (const auto& [id, session] : sessions) ids.push_back(id);
  std::vector<std::pair<std::string, StateReport>> ended;

  for (const auto& id : ids) {
    auto it = sessions.find(id);
    if (it == sessions.end()) continue;
    ActiveBrowserShellSession& session = it->second;
    ShellOutputQueue& output = *session.output_receiver;

    // Bounded: what the queue held when the drain began, and at most a second of posting.
    const auto began = Clock::now();
    const std::size_t budget = output.size();
    bool post_failed = false;
    for (std::size_t taken = 0; taken < budget && Clock::now() - began < kShellDrainTimeBudget; ++taken) {
      auto chunk = output.try_receive();
      if (!chunk) break;
      if (chunk->content.empty()) continue;
      const cloud_messages::AppendShellSessionOutputRequest request{std::move(chunk->content),
                                                                    std::move(chunk->stream)};
      auto posted = cloud_link::device_authenticated_cloud_call(cloud, state, [&](const std::string& credential) {
        return post_shell_session_output(cloud, device_id, id, request, credential);
      });
      if (!posted) {
        log::warn("failed to stream browser shell output to yelt Cloud",
                  {log::field("error", posted.error().diagnostic()), log::field("device_id", device_id),
                   log::field("session_id", id)});
        post_failed = true;
        break;
      }
    }
    // Whether the shell ended matters only once its output has been taken.
    if (!post_failed && !output.empty()) continue;

    auto status = session.child.try_exit_status();
    if (!status) {
      ended.emplace_back(id, StateReport{vocab::kShellFailed,
                                         "Failed to inspect browser shell session state: " + status.error().display()});
      continue;
    }
    if (!*status) continue;
    // Its readers may still be delivering the last output: wait for their end of file, or
    // one tick.
    if (!output.finished() && !session.end_seen) {
      session.end_seen = true;
      continue;
    }
    const ExitStatus& exit = **status;
    if (exit.success()) {
      ended.emplace_back(id, StateReport{vocab::kShellClosed, std::string(kSummaryExited)});
    } else {
      ended.emplace_back(id, StateReport{vocab::kShellFailed,
                                         "Browser shell session exited with status " + exit.describe() + "."});
    }
  }

  for (const auto& [id, report] : ended) {
    terminate_browser_shell_session(sessions, id);
    auto posted = publish_state(cloud, device_id, state, id, report);
    if (!posted) {
      log::warn("failed to publish terminal browser shell state",
                {log::field("error", posted.error().diagnostic()), log::field("device_id", device_id),
                 log::field("session_id", id)});
    }
  }
}

DResult<void> start_browser_shell_session(ShellSessionMap& sessions, const ClaimShellSessionCommandResponse& command) {
  terminate_browser_shell_session(sessions, command.session_id);
  const std::string shell_path = normalize_browser_shell_path(command.shell);
  OV_ASSIGN_OR_RETURN(LongLivedChild process, spawn_browser_shell_process(shell_path));
  OV_ASSIGN_OR_RETURN(ActiveBrowserShellSession session, open_browser_shell_session(std::move(process)));
  // A session whose first window-size write fails ends here, with its shell.
  OV_TRY(apply_browser_shell_resize(session.stdin.get(), command.columns, command.rows));
  sessions.emplace(command.session_id, std::move(session));
  return Ok{};
}

void process_claimed_shell_command(const RuntimeDaemonConfig& config, const std::string& device_id,
                                   CloudBridgeState& state, ShellSessionMap& sessions,
                                   const ClaimShellSessionCommandResponse& command) {
  if (!config.cloud) return;
  const std::string& id = command.session_id;
  std::optional<StateReport> report;
  std::optional<DaemonError> local_failure;
  auto keep_failure = [&](DResult<void> result) {
    if (!result) local_failure = std::move(result).error();
  };

  if (command.kind == vocab::kShellStart) {
    keep_failure(start_browser_shell_session(sessions, command));
    if (!local_failure) report = StateReport{vocab::kShellActive, std::string(kSummaryConnected)};
  } else if (command.kind == vocab::kShellInput || command.kind == vocab::kShellResize) {
    auto it = sessions.find(id);
    if (it == sessions.end()) {
      report = StateReport{vocab::kShellFailed, std::string(kSummaryNotActive)};
    } else if (command.kind == vocab::kShellResize) {
      keep_failure(apply_browser_shell_resize(it->second.stdin.get(), command.columns, command.rows));
    } else if (command.data && !command.data->empty()) {
      keep_failure(write_browser_shell_input(it->second.stdin.get(), *command.data));
    }
  } else if (command.kind == vocab::kShellClose) {
    terminate_browser_shell_session(sessions, id);
    report = StateReport{vocab::kShellClosed, std::string(kSummaryClosedByCloud)};
  } else {
    log::warn("received unsupported yelt Cloud browser shell command",
              {log::field("device_id", device_id), log::field("session_id", id),
               log::field("command_id", command.command_id), log::field("command_kind", command.kind)});
    report = StateReport{vocab::kShellFailed, "Unsupported browser shell command '" + command.kind + "'."};
  }

  if (local_failure) {
    log::warn("browser shell command failed locally",
              {log::field("error", local_failure->diagnostic()), log::field("device_id", device_id),
               log::field("session_id", id), log::field("command_id", command.command_id)});
    terminate_browser_shell_session(sessions, id);
    // This report's own failure goes unlogged.
    (void)publish_state(*config.cloud, device_id, state, id,
                        StateReport{vocab::kShellFailed, local_failure->display()});
    return;
  }
  if (!report) return;
  auto posted = publish_state(*config.cloud, device_id, state, id, *report);
  if (!posted) {
    log::warn("failed to publish browser shell command state",
              {log::field("error", posted.error().diagnostic()), log::field("device_id", device_id),
               log::field("session_id", id), log::field("command_id", command.command_id)});
  }
}

DResult<void> tick_cloud_shell_bridge(const RuntimeDaemonConfig& config, ShellSessionMap& sessions) {
  if (!config.cloud) {
    shutdown_all_browser_shell_sessions(sessions);
    return Ok{};
  }
  OV_ASSIGN_OR_RETURN(auto identity, cloud_link::load_cloud_bridge_identity_state(config));
  if (!identity) {
    shutdown_all_browser_shell_sessions(sessions);
    return Ok{};
  }
  const std::string& device_id = identity->device_id;
  CloudBridgeState& state = identity->state;

  flush_browser_shell_sessions(config, device_id, state, sessions);

  const CloudSyncConfig& cloud = *config.cloud;
  OV_ASSIGN_OR_RETURN(auto command, cloud_link::device_authenticated_cloud_call(
                                        cloud, state, [&](const std::string& credential) {
                                          return claim_next_shell_session_command(cloud, device_id, credential);
                                        }));
  if (!command) return Ok{};
  log::info("claimed yelt Cloud browser shell command",
            {log::field("device_id", device_id), log::field("session_id", command->session_id),
             log::field("command_id", command->command_id), log::field("kind", command->kind)});
  process_claimed_shell_command(config, device_id, state, sessions, *command);
  return Ok{};
}

void run_logged_shell_bridge_tick(const std::function<DResult<void>()>& tick) {
  std::optional<DaemonError> error;
  try {
    auto result = tick();
    if (!result) error = std::move(result).error();
  } catch (const std::exception& e) {
    error = DaemonError::message(e.what());
  } catch (...) {
    error = DaemonError::message("unknown exception");
  }
  if (error) {
    log::warn("failed to process yelt Cloud browser shell bridge", {log::field("error", error->diagnostic())});
  }
}

void run_cloud_shell_bridge(RuntimeDaemonConfig config) {
  if (!config.cloud) return;
  ShellSessionMap sessions;
  for (;;) {
    run_logged_shell_bridge_tick([&] { return tick_cloud_shell_bridge(config, sessions); });
    std::this_thread::sleep_for(kShellBridgePause);
  }
}

}  // namespace ov::shell_files

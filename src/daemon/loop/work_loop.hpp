// The two working modes: one pass (--once) and the main loop.
//
// One pass: record a health snapshot, run one cloud sync and, only when the sync reports
// queued jobs, one job; any failure ends it with a start-up error.
// Main loop: spawn the two bridges (with a cloud part only), then tick forever: snapshot
// (recorded to the history on every Nth tick), auto-recovery, sync, job drain, turn drain,
// sleep. A failed step is logged and the loop goes on.
//
// The steps go through WorkLoopSteps so tests can stand fakes in for the subsystems;
// WorkLoopSteps::live() holds the real ones.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "daemon/cloud_link/sync.hpp"
#include "daemon/core/config.hpp"
#include "daemon/core/error.hpp"
#include "daemon/core/startup_error.hpp"
#include "daemon/gateway/turn_driver.hpp"
#include "daemon/health/monitor.hpp"
#include "daemon/jobs/job_cycle.hpp"

namespace ov::loop {

struct WorkLoopSteps {
  using Snapshot = health::RuntimeHealthSnapshot;

  std::function<DResult<Snapshot>(const RuntimeDaemonConfig&)> record_health_snapshot;
  std::function<DResult<Snapshot>(const RuntimeDaemonConfig&)> collect_health_snapshot;
  std::function<health::AutoRecoveryOutcome(const RuntimeDaemonConfig&, const Snapshot&,
                                            health::AutoRecoveryAttempts&)>
      attempt_auto_recovery;
  std::function<DResult<std::optional<cloud_link::CloudSyncOutcome>>(const RuntimeDaemonConfig&, const Snapshot&)>
      sync_cloud_bridge;
  std::function<DResult<std::optional<jobs::CloudJobOutcome>>(const RuntimeDaemonConfig&, const Snapshot&)>
      process_cloud_job_once;
  std::function<DResult<std::optional<gateway::CloudGatewayTurnOutcome>>(
      const CloudSyncConfig&, const std::string& state_path, const std::string& setup_root,
      const std::string& ostrel_cli_path, Seconds gateway_turn_timeout)>
      process_cloud_gateway_turn_once;
  std::function<void(RuntimeDaemonConfig)> run_cloud_shell_bridge;
  std::function<void(RuntimeDaemonConfig)> run_cloud_file_bridge;
  // Runs a bridge body on a thread of its own that nobody joins.
  std::function<void(std::function<void()>)> spawn;
  std::function<void(Seconds)> sleep;

  static WorkLoopSteps live();
};

// The one-pass mode.
Result<void, StartupError> run_one_pass(const RuntimeDaemonConfig& config,
                                        const WorkLoopSteps& steps = WorkLoopSteps::live());

class MainLoop {
 public:
  MainLoop(RuntimeDaemonConfig config, LoopParameters params, WorkLoopSteps steps = WorkLoopSteps::live());

  // Logs the start event and, with a cloud part, spawns the shell bridge, then the file bridge.
  void start();
  // One tick's work; then advances the tick counter. Does not sleep.
  void run_tick();
  // start(), then run_tick() and sleep for the tick interval, forever.
  [[noreturn]] void run();

  std::uint64_t tick_counter() const { return tick_counter_; }
  const health::AutoRecoveryAttempts& attempts() const { return attempts_; }

 private:
  void run_tick_work();
  void drain_jobs(const health::RuntimeHealthSnapshot& snapshot);
  void drain_turns();

  RuntimeDaemonConfig config_;
  LoopParameters params_;
  WorkLoopSteps steps_;
  std::uint64_t tick_counter_ = 0;
  health::AutoRecoveryAttempts attempts_;
};

}  // namespace ov::loop

/*
 * Drives the daemon's periodic work. Each tick takes a health snapshot, saving it to history only
 * every Nth tick, runs auto-recovery, and when cloud sync is configured, syncs and then drains
 * queued jobs and gateway turns one call at a time. All subsystem calls go through the
 * WorkLoopSteps callables, which live() fills with the real subsystems and a caller may replace;
 * each is wrapped so an exception becomes a logged error. run_one_pass is a stricter single pass;
 * MainLoop::run starts the bridges once, then ticks forever.
 */
#include "daemon/loop/work_loop.hpp"

#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "daemon/shell_files/bridges.hpp"

namespace ov::loop {
namespace {

using health::RuntimeHealthSnapshot;

// Every step runs inside this guard: a step that throws becomes a Message error with
// `prefix` and the exception's text, so one broken step never ends the daemon.
template <class F>
auto guarded(std::string_view prefix, F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::exception& e) {
    return Err(DaemonError::message(std::string(prefix) + e.what()));
  } catch (...) {
    // Non-standard exceptions carry no text, so a fixed phrase stands in.
    return Err(DaemonError::message(std::string(prefix) + "unknown exception"));
  }
}

constexpr std::string_view kSnapshotFault = "health snapshot task error: ";
constexpr std::string_view kSyncFault = "cloud sync task join error: ";
constexpr std::string_view kJobFault = "cloud job task join error: ";
constexpr std::string_view kTurnFault = "gateway turn task join error: ";

// Field lists for the log lines after a sync, job or turn; each copies the outcome's counters and
// flags under snake_case keys.
std::vector<log::Field> sync_fields(const cloud_link::CloudSyncOutcome& o) {
  return {log::field("device_id", o.device_id),
          log::field("latest_health", o.latest_health),
          log::field("queued_job_count", o.queued_job_count),
          log::field("queued_turn_count", o.queued_turn_count),
          log::field("pending_outbox_entries", o.pending_outbox_entries),
          log::field("used_device_credential", o.used_device_credential)};
}

std::vector<log::Field> job_fields(const jobs::CloudJobOutcome& o) {
  return {log::field("job_id", o.job_id),
          log::field("action_kind", o.action_kind),
          log::field("state", o.state),
          log::field("uploaded_support_bundle", o.uploaded_support_bundle),
          log::field("queued_for_retry", o.queued_for_retry)};
}

std::vector<log::Field> turn_fields(const gateway::CloudGatewayTurnOutcome& o) {
  return {log::field("turn_id", o.turn_id),
          log::field("session_id", o.session_id),
          log::field("state", o.state),
          log::field("streamed_chunks", o.streamed_chunks),
          log::field("queued_for_retry", o.queued_for_retry)};
}

log::Field error_field(const DaemonError& e) { return log::field("error", e.diagnostic()); }

}  // namespace

WorkLoopSteps WorkLoopSteps::live() {
  // Lambdas rather than function pointers, so the subsystems may add defaulted parameters.
  WorkLoopSteps s;
  s.record_health_snapshot = [](const RuntimeDaemonConfig& c) { return health::record_health_snapshot(c); };
  s.collect_health_snapshot = [](const RuntimeDaemonConfig& c) { return health::collect_health_snapshot(c); };
  s.attempt_auto_recovery = [](const RuntimeDaemonConfig& c, const RuntimeHealthSnapshot& snap,
                               health::AutoRecoveryAttempts& attempts) {
    return health::attempt_auto_recovery(c, snap, attempts);
  };
  s.sync_cloud_bridge = [](const RuntimeDaemonConfig& c, const RuntimeHealthSnapshot& snap) {
    return cloud_link::sync_cloud_bridge(c, snap);
  };
  s.process_cloud_job_once = [](const RuntimeDaemonConfig& c, const RuntimeHealthSnapshot& snap) {
    return jobs::process_cloud_job_once(c, snap);
  };
  s.process_cloud_gateway_turn_once = [](const CloudSyncConfig& cloud, const std::string& state_path,
                                         const std::string& setup_root, const std::string& cli, Seconds timeout) {
    return gateway::process_cloud_gateway_turn_once(cloud, state_path, setup_root, cli, timeout);
  };
  s.run_cloud_shell_bridge = [](RuntimeDaemonConfig c) { shell_files::run_cloud_shell_bridge(std::move(c)); };
  s.run_cloud_file_bridge = [](RuntimeDaemonConfig c) { shell_files::run_cloud_file_bridge(std::move(c)); };
  // Each body runs on its own detached thread, so nothing joins it and the loop never waits for a
  // bridge.
  s.spawn = [](std::function<void()> body) {
    std::thread([body = std::move(body)] {
      // The outermost frame of a bridge thread: whatever escapes ends the bridge only.
      try {
        body();
      } catch (...) {
      }
    }).detach();
  };
  s.sleep = [](Seconds d) { std::this_thread::sleep_for(d); };
  return s;
}

// Stops at the first failure and returns it as a StartupError with context. Unlike a tick it
// always records the snapshot, skips auto-recovery and gateway turns, and runs at most one job,
// only when the sync reported queued jobs.
Result<void, StartupError> run_one_pass(const RuntimeDaemonConfig& config, const WorkLoopSteps& steps) {
  auto snapshot = guarded(kSnapshotFault, [&] { return steps.record_health_snapshot(config); });
  if (!snapshot) {
    return Err(StartupError::with_context("failed to record runtime health snapshot", snapshot.error()));
  }

  auto sync = guarded(kSyncFault, [&] { return steps.sync_cloud_bridge(config, *snapshot); });
  if (!sync) {
    return Err(StartupError::with_context("failed to sync daemon runtime state to yelt Cloud", sync.error()));
  }
  if (const auto& outcome = *sync) {
    log::info("synced one daemon runtime snapshot to yelt Cloud", sync_fields(*outcome));
    if (outcome->queued_job_count > 0) {
      auto job = guarded(kJobFault, [&] { return steps.process_cloud_job_once(config, *snapshot); });
      if (!job) {
        return Err(StartupError::with_context("failed to execute a queued yelt Cloud remote job", job.error()));
      }
      // The job step may find nothing to run, which is not an error.
      if (*job) log::info("processed one queued yelt Cloud remote job", job_fields(**job));
    }
  }

  log::info("recorded one runtime health snapshot",
            {log::field("overall", health::overall_debug_text(snapshot->overall))});
  return Ok{};
}

MainLoop::MainLoop(RuntimeDaemonConfig config, LoopParameters params, WorkLoopSteps steps)
    : config_(std::move(config)), params_(params), steps_(std::move(steps)) {
  // run_tick_work takes the tick counter modulo this value, so 0 is raised to 1, which records on
  // every tick.
  if (params_.health_history_write_every_n_ticks == 0) params_.health_history_write_every_n_ticks = 1;
}

void MainLoop::start() {
  log::info("ov-daemon runtime health loop started (fast work-discovery mode)",
            {log::field("tick_interval_seconds", params_.tick_interval_seconds),
             log::field("health_write_cadence_seconds", params_.health_write_cadence_seconds),
             log::field("health_history_write_every_n_ticks", params_.health_history_write_every_n_ticks),
             log::field("history_path", config_.history_path)});
  // Without cloud config no bridge starts; otherwise each bridge gets its own copy of the config.
  if (!config_.cloud) return;
  steps_.spawn([body = steps_.run_cloud_shell_bridge, copy = config_] { body(copy); });
  steps_.spawn([body = steps_.run_cloud_file_bridge, copy = config_] { body(copy); });
}

void MainLoop::run_tick() {
  // The loop's outermost frame: the steps are guarded one by one, so only a failure outside
  // them (memory exhausted while logging) lands here, and it ends this tick, not the daemon.
  try {
    run_tick_work();
  } catch (...) {
  }
  // The counter advances even when the tick's work threw, so the record cadence holds.
  ++tick_counter_;
}

void MainLoop::run() {
  start();
  // Never returns; the sleep is the full interval after each tick, so the period is the interval
  // plus the tick's own run time.
  for (;;) {
    run_tick();
    steps_.sleep(Seconds(params_.tick_interval_seconds));
  }
}

void MainLoop::run_tick_work() {
  // With a cadence of 3, ticks 0, 3 and 6 save to history and the ticks between only collect a
  // live snapshot.
  const bool record = tick_counter_ % params_.health_history_write_every_n_ticks == 0;
  auto snapshot = guarded(kSnapshotFault, [&] {
    return record ? steps_.record_health_snapshot(config_) : steps_.collect_health_snapshot(config_);
  });
  if (!snapshot) {
    log::warn(record ? "failed to record runtime health snapshot" : "failed to collect live health snapshot",
              {error_field(snapshot.error())});
    // No snapshot means no recovery and no cloud work this tick.
    return;
  }

  // Declared before the try so an escaped exception leaves it in its default state, which is then
  // logged as it is.
  health::AutoRecoveryOutcome recovery;
  try {
    // attempts_ is member state passed by reference, so recovery attempts carry over from tick to
    // tick.
    recovery = steps_.attempt_auto_recovery(config_, *snapshot, attempts_);
  } catch (...) {
    // Auto-recovery reports its failures as details; an escaped exception means no outcome.
  }
  for (const auto& unit : recovery.restarted) {
    log::warn("daemon auto-recovered unhealthy service", {log::field("service_unit", unit)});
  }
  for (const auto& detail : recovery.failed) {
    log::warn("daemon auto-recovery failed", {log::field("detail", detail)});
  }
  for (const auto& detail : recovery.skipped) {
    log::info("daemon auto-recovery skipped", {log::field("detail", detail)});
  }

  // Local-only runs stop here; this check is also what keeps the *config_.cloud in drain_turns
  // valid.
  if (!config_.cloud) return;

  auto sync = guarded(kSyncFault, [&] { return steps_.sync_cloud_bridge(config_, *snapshot); });
  if (!sync) {
    log::warn("failed to sync daemon runtime state to yelt Cloud", {error_field(sync.error())});
    return;
  }
  // A sync that succeeds without an outcome skips draining, as in run_one_pass.
  if (!*sync) return;
  log::info("synced daemon runtime state to yelt Cloud", sync_fields(**sync));

  // Jobs drain before turns, and every job in this tick uses the snapshot taken at its start.
  drain_jobs(*snapshot);
  drain_turns();
}

void MainLoop::drain_jobs(const RuntimeHealthSnapshot& snapshot) {
  for (;;) {
    // Each call handles at most one queued job; the loop ends on the first empty result or first
    // error, leaving remaining work for the next tick.
    auto job = guarded(kJobFault, [&] { return steps_.process_cloud_job_once(config_, snapshot); });
    if (!job) {
      log::warn("failed to execute a queued yelt Cloud remote job; draining remaining", {error_field(job.error())});
      return;
    }
    if (!*job) return;
    log::info("processed one queued yelt Cloud remote job", job_fields(**job));
  }
}

void MainLoop::drain_turns() {
  for (;;) {
    // Turns get only the cloud config, paths and timeout, not the health snapshot.
    auto turn = guarded(kTurnFault, [&] {
      return steps_.process_cloud_gateway_turn_once(*config_.cloud, config_.state_path, config_.setup_root,
                                                    config_.ostrel_cli_path, config_.gateway_turn_timeout);
    });
    if (!turn) {
      log::warn("failed to execute a queued yelt Cloud gateway turn; draining remaining",
                {error_field(turn.error())});
      return;
    }
    if (!*turn) return;
    log::info("processed one queued yelt Cloud gateway turn", turn_fields(**turn));
  }
}

}  // namespace ov::loop

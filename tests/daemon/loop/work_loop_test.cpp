/*
 * Drives run_one_pass and MainLoop with a Script whose fake steps pop scripted results from queues
 * and append a label to calls in the order the loop invokes them. The run_one_pass tests cover one
 * pass: record, sync, at most one job when jobs are queued, and the error context and causes when
 * a step fails. The MainLoop tests cover the start log and bridge spawns, recording on every
 * fourth tick and collecting otherwise, auto-recovery logging with an attempts map kept across
 * ticks, and draining jobs and then gateway turns after a sync. LogCapture collects formatted log
 * lines for exact comparison.
 */
#include "daemon/loop/work_loop.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "common/log.hpp"
#include "support/log_capture.hpp"

namespace ov::loop {
namespace {

using health::AutoRecoveryOutcome;
using health::RuntimeHealthSnapshot;
using Strings = std::vector<std::string>;

using ov::test::LogCapture;

// Builds a snapshot with the fixed timestamp 100 and the given overall state; every other field
// keeps its default.
RuntimeHealthSnapshot snapshot_of(health::RuntimeOverall overall) {
  RuntimeHealthSnapshot s;
  s.generated_at_unix = 100;
  s.overall = overall;
  return s;
}

// Fakes for every step; each queue is consumed one call at a time, an empty queue gives the
// step's "nothing" result.
struct Script {
  std::deque<DResult<RuntimeHealthSnapshot>> snapshots;
  std::deque<AutoRecoveryOutcome> recoveries;
  std::deque<DResult<std::optional<cloud_link::CloudSyncOutcome>>> syncs;
  std::deque<DResult<std::optional<jobs::CloudJobOutcome>>> jobs;
  std::deque<DResult<std::optional<gateway::CloudGatewayTurnOutcome>>> turns;
  bool throw_in_sync = false;
  Strings calls;
  Strings bridge_bodies;
  std::vector<RuntimeHealthSnapshot> recovery_snapshots;

  // Pops the front result, or returns fallback when the queue is empty. The fallback is built on
  // every call, used or not.
  template <class T>
  static T next(std::deque<T>& q, T fallback) {
    if (q.empty()) return fallback;
    T v = std::move(q.front());
    q.pop_front();
    return v;
  }

  // Record and collect share one snapshots queue, so queued results are consumed in call order
  // whichever kind is called. In RecordsEveryNthTick, tick 0's record gets Err, tick 1's collect
  // gets Healthy and tick 2's collect gets Err.
  DResult<RuntimeHealthSnapshot> snapshot(const char* kind) {
    calls.push_back(kind);
    return next(snapshots, DResult<RuntimeHealthSnapshot>(snapshot_of(health::RuntimeOverall::Healthy)));
  }

  WorkLoopSteps steps() {
    WorkLoopSteps s;
    s.record_health_snapshot = [this](const RuntimeDaemonConfig&) { return snapshot("record"); };
    s.collect_health_snapshot = [this](const RuntimeDaemonConfig&) { return snapshot("collect"); };
    s.attempt_auto_recovery = [this](const RuntimeDaemonConfig&, const RuntimeHealthSnapshot& snap,
                                     health::AutoRecoveryAttempts& attempts) {
      calls.push_back("recover");
      recovery_snapshots.push_back(snap);
      // Adds a key named from the current size, so each call grows the map by one. A map that
      // keeps growing across ticks shows the loop passes the same map each time.
      attempts["unit-" + std::to_string(attempts.size())] = snap.generated_at_unix;
      return next(recoveries, AutoRecoveryOutcome{});
    };
    s.sync_cloud_bridge = [this](const RuntimeDaemonConfig&, const RuntimeHealthSnapshot&) {
      calls.push_back("sync");
      // Throwing here checks that the pass turns an exception from the sync into an error,
      // reported as "cloud sync task join error: boom".
      if (throw_in_sync) throw std::runtime_error("boom");
      return next(syncs, DResult<std::optional<cloud_link::CloudSyncOutcome>>(std::nullopt));
    };
    s.process_cloud_job_once = [this](const RuntimeDaemonConfig&, const RuntimeHealthSnapshot&) {
      calls.push_back("job");
      return next(jobs, DResult<std::optional<jobs::CloudJobOutcome>>(std::nullopt));
    };
    // The label records every argument, so tests see what the loop passes: the base URL, state
    // path, setup root, CLI path and the timeout in seconds.
    s.process_cloud_gateway_turn_once = [this](const CloudSyncConfig& cloud, const std::string& state_path,
                                               const std::string& setup_root, const std::string& cli,
                                               Seconds timeout) {
      calls.push_back("turn " + cloud.api_base_url + " " + state_path + " " + setup_root + " " + cli + " " +
                      std::to_string(timeout.count()));
      return next(turns, DResult<std::optional<gateway::CloudGatewayTurnOutcome>>(std::nullopt));
    };
    s.run_cloud_shell_bridge = [this](RuntimeDaemonConfig c) { bridge_bodies.push_back("shell " + c.history_path); };
    s.run_cloud_file_bridge = [this](RuntimeDaemonConfig c) { bridge_bodies.push_back("file " + c.history_path); };
    // Runs the body inline, so a bridge body shows up in bridge_bodies as soon as it is spawned.
    s.spawn = [this](std::function<void()> body) {
      calls.push_back("spawn");
      body();
    };
    // Sleeping is a no-op, so ticks run back to back.
    s.sleep = [](Seconds) {};
    return s;
  }
};

// Without cloud, c.cloud is left unset. With cloud, the CloudSyncConfig fields are filled in
// declaration order.
RuntimeDaemonConfig config_with_cloud(bool cloud) {
  RuntimeDaemonConfig c;
  c.history_path = "/tmp/h.json";
  c.state_path = "/tmp/state.json";
  c.setup_root = "/tmp/setup";
  if (cloud) c.cloud = CloudSyncConfig{"https://c.example", "k", "/tmp/b.json", "/tmp/o.json", Seconds(8), 96};
  return c;
}

// The 1, 5 and true appear in the logs as queued_turn_count=1, pending_outbox_entries=5 and
// used_device_credential=true (see kSyncedOne).
cloud_link::CloudSyncOutcome sync_outcome(std::uint32_t jobs_queued) {
  return {"dev-1", "healthy", jobs_queued, 1, 5, true};
}

// Shown in kJobA as action_kind=restart-daemon, state=succeeded, uploaded_support_bundle=false and
// queued_for_retry=true.
jobs::CloudJobOutcome job_outcome(std::string id) { return {std::move(id), "restart-daemon", "succeeded", false, true}; }

// The embedded quotes let the log tests check escaping, which shows as Message("boom \"x\"").
DaemonError boom() { return DaemonError::message("boom \"x\""); }

const char* kSyncedOne =
    "INFO ov_daemon: synced one daemon runtime snapshot to yelt Cloud device_id=dev-1 latest_health=healthy "
    "queued_job_count=3 queued_turn_count=1 pending_outbox_entries=5 used_device_credential=true";
const char* kJobA =
    "INFO ov_daemon: processed one queued yelt Cloud remote job job_id=a action_kind=restart-daemon state=succeeded "
    "uploaded_support_bundle=false queued_for_retry=true";
const char* kRecordedHealthy = "INFO ov_daemon: recorded one runtime health snapshot overall=Healthy";

// Even without cloud the pass still calls the sync step; its default empty result adds no log
// line, leaving only the record line.
TEST(OnePassTest, WithoutCloudRecordsOnceAndLogs) {
  LogCapture log;
  Script script;
  ASSERT_TRUE(run_one_pass(config_with_cloud(false), script.steps()));
  EXPECT_EQ(script.calls, (Strings{"record", "sync"}));
  EXPECT_EQ(log.lines, (Strings{kRecordedHealthy}));
}

// Three cases. With a count of 3 and two jobs available, only one job is taken. With a count of 0
// the job step is never called. With a count of 3 but no job handed out, the step is called and
// nothing is logged for it.
TEST(OnePassTest, ProcessesExactlyOneJobOnlyWhenJobsAreQueued) {
  {
    LogCapture log;
    Script script;
    script.snapshots.push_back(snapshot_of(health::RuntimeOverall::Critical));
    script.syncs.push_back(std::optional(sync_outcome(3)));
    script.jobs.push_back(std::optional(job_outcome("a")));
    script.jobs.push_back(std::optional(job_outcome("b")));
    ASSERT_TRUE(run_one_pass(config_with_cloud(true), script.steps()));
    // Job "b" stays in its queue, because one pass processes one job at most.
    EXPECT_EQ(script.calls, (Strings{"record", "sync", "job"}));
    // The record line is logged last, although record was the first call.
    EXPECT_EQ(log.lines, (Strings{kSyncedOne, kJobA,
                                  "INFO ov_daemon: recorded one runtime health snapshot overall=Critical"}));
  }
  {
    LogCapture log;
    Script script;
    script.syncs.push_back(std::optional(sync_outcome(0)));
    script.jobs.push_back(std::optional(job_outcome("a")));
    ASSERT_TRUE(run_one_pass(config_with_cloud(true), script.steps()));
    EXPECT_EQ(script.calls, (Strings{"record", "sync"}));
    // Only the sync line and the record line are logged; no job line appears.
    EXPECT_EQ(log.lines.size(), 2u);
  }
  {
    LogCapture log;  // a queued count but no job handed out: nothing logged for it
    Script script;
    script.syncs.push_back(std::optional(sync_outcome(3)));
    ASSERT_TRUE(run_one_pass(config_with_cloud(true), script.steps()));
    EXPECT_EQ(script.calls, (Strings{"record", "sync", "job"}));
    EXPECT_EQ(log.lines, (Strings{kSyncedOne, kRecordedHealthy}));
  }
}

// For each failing step, the error's context names that step, causes lists the chain beneath it,
// and calls shows that no later step ran. An IoError for errno 13 gives two causes: its own
// display and the OS message.
TEST(OnePassTest, EachStepFailsUnderItsContext) {
  struct Case {
    std::function<void(Script&)> arrange;
    std::string context;
    Strings causes;
    Strings calls;
  };
  const Case cases[] = {
      {[](Script& s) { s.snapshots.push_back(Err(DaemonError(IoError::from_errno(13)))); },
       "failed to record runtime health snapshot",
       {"I/O error: Permission denied (os error 13)", "Permission denied (os error 13)"},
       {"record"}},
      {[](Script& s) { s.syncs.push_back(Err(boom())); },
       "failed to sync daemon runtime state to yelt Cloud",
       {"boom \"x\""},
       {"record", "sync"}},
      {[](Script& s) { s.throw_in_sync = true; },
       "failed to sync daemon runtime state to yelt Cloud",
       {"cloud sync task join error: boom"},
       {"record", "sync"}},
      {[](Script& s) {
         s.syncs.push_back(std::optional(sync_outcome(1)));
         s.jobs.push_back(Err(boom()));
       },
       "failed to execute a queued yelt Cloud remote job",
       {"boom \"x\""},
       {"record", "sync", "job"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    LogCapture log;
    Script script;
    c.arrange(script);
    auto result = run_one_pass(config_with_cloud(true), script.steps());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().context, c.context);
    EXPECT_EQ(result.error().causes, c.causes);
    EXPECT_EQ(script.calls, c.calls);
    // A failed pass never logs the record line.
    for (const auto& line : log.lines) EXPECT_EQ(line.find("recorded one runtime health snapshot"), std::string::npos);
  }
}

// Start logs its parameters once. With cloud it spawns two bridges, shell first and then file,
// each receiving the config, as the history path in bridge_bodies shows.
TEST(MainLoopTest, StartLogsParametersAndSpawnsBridgesOnlyWithCloud) {
  for (bool cloud : {false, true}) {
    LogCapture log;
    Script script;
    MainLoop loop(config_with_cloud(cloud), LoopParameters{15, 60, 4}, script.steps());
    loop.start();
    EXPECT_EQ(log.lines, (Strings{"INFO ov_daemon: ov-daemon runtime health loop started (fast work-discovery mode) "
                                  "tick_interval_seconds=15 health_write_cadence_seconds=60 "
                                  "health_history_write_every_n_ticks=4 history_path=/tmp/h.json"}));
    if (cloud) {
      EXPECT_EQ(script.calls, (Strings{"spawn", "spawn"}));
      EXPECT_EQ(script.bridge_bodies, (Strings{"shell /tmp/h.json", "file /tmp/h.json"}));
    } else {
      EXPECT_TRUE(script.calls.empty());
      EXPECT_TRUE(script.bridge_bodies.empty());
    }
  }
}

// With a history write every 4 ticks, ticks 0, 4 and 8 record and all other ticks collect. Tick
// 0's record fails and tick 2's collect fails; every later tick gets the default Healthy snapshot.
TEST(MainLoopTest, RecordsEveryNthTickAndAFailedSnapshotEndsItsTick) {
  LogCapture log;
  Script script;
  script.snapshots.push_back(Err(boom()));  // tick 0: the record fails
  script.snapshots.push_back(snapshot_of(health::RuntimeOverall::Healthy));
  script.snapshots.push_back(Err(DaemonError::message("gone")));  // tick 2: a collect fails
  MainLoop loop(config_with_cloud(true), LoopParameters{15, 60, 4}, script.steps());
  for (int i = 0; i < 9; ++i) loop.run_tick();
  // Failed ticks still advance the counter.
  EXPECT_EQ(loop.tick_counter(), 9u);

  Strings snapshots;
  for (const auto& c : script.calls) {
    if (c == "record" || c == "collect") snapshots.push_back(c);
  }
  EXPECT_EQ(snapshots, (Strings{"record", "collect", "collect", "collect", "record", "collect", "collect", "collect",
                                "record"}));
  // The failed ticks ran no recovery and no sync: 9 ticks, 7 of them whole.
  EXPECT_EQ(std::count(script.calls.begin(), script.calls.end(), "recover"), 7);
  EXPECT_EQ(std::count(script.calls.begin(), script.calls.end(), "sync"), 7);
  ASSERT_GE(log.lines.size(), 2u);
  // Warnings print the error in the Message("...") form, with its inner quotes escaped.
  EXPECT_EQ(log.lines[0], "WARN ov_daemon: failed to record runtime health snapshot error=Message(\"boom \\\"x\\\"\")");
  EXPECT_EQ(log.lines[1], "WARN ov_daemon: failed to collect live health snapshot error=Message(\"gone\")");
}

TEST(MainLoopTest, AutoRecoveryEventsInGroupOrderAndAttemptsKeptAcrossTicks) {
  LogCapture log;
  Script script;
  // The outcome's second list holds the skip text and its third the failure text. The log shows
  // recoveries first, then failures, then skips. The second tick gets an empty outcome and logs
  // nothing.
  script.recoveries.push_back(AutoRecoveryOutcome{{"nginx.service", "avahi-daemon.service"},
                                                  {"yelt-ostrel-gateway.service skipped auto-recovery because setup is not complete"},
                                                  {"x.service auto-recovery failed: no"}});
  MainLoop loop(config_with_cloud(false), LoopParameters{15, 60, 4}, script.steps());
  loop.run_tick();
  loop.run_tick();
  EXPECT_EQ(log.lines,
            (Strings{"WARN ov_daemon: daemon auto-recovered unhealthy service service_unit=nginx.service",
                     "WARN ov_daemon: daemon auto-recovered unhealthy service service_unit=avahi-daemon.service",
                     "WARN ov_daemon: daemon auto-recovery failed detail=x.service auto-recovery failed: no",
                     "INFO ov_daemon: daemon auto-recovery skipped detail=yelt-ostrel-gateway.service skipped "
                     "auto-recovery because setup is not complete"}));
  // The fake adds one entry per call: the map survived from the first tick to the second.
  EXPECT_EQ(loop.attempts().size(), 2u);
  // Without a cloud part a tick is snapshot and recovery only.
  EXPECT_EQ(script.calls, (Strings{"record", "recover", "collect", "recover"}));
}

// A failed sync logs a warning and skips the job and turn drains. An empty sync result also skips
// them, but logs nothing.
TEST(MainLoopTest, FailedOrEmptySyncSkipsTheDrains) {
  LogCapture log;
  Script script;
  script.syncs.push_back(Err(boom()));
  script.syncs.push_back(std::optional<cloud_link::CloudSyncOutcome>{});
  MainLoop loop(config_with_cloud(true), LoopParameters{15, 60, 4}, script.steps());
  loop.run_tick();
  loop.run_tick();
  EXPECT_EQ(script.calls, (Strings{"record", "recover", "sync", "collect", "recover", "sync"}));
  EXPECT_EQ(log.lines,
            (Strings{"WARN ov_daemon: failed to sync daemon runtime state to yelt Cloud error=Message(\"boom \\\"x\\\"\")"}));
}

// The job drain stops at the first error, leaving "never" queued. The turn drain then runs until
// an empty result, so the two queued turns need three turn calls.
TEST(MainLoopTest, DrainsJobsThenTurnsUntilNoneOrAnError) {
  LogCapture log;
  Script script;
  script.syncs.push_back(std::optional(sync_outcome(0)));  // the drain ignores the count
  script.jobs.push_back(std::optional(job_outcome("a")));
  script.jobs.push_back(Err(boom()));
  script.jobs.push_back(std::optional(job_outcome("never")));
  script.turns.push_back(std::optional(gateway::CloudGatewayTurnOutcome{"t1", "s1", "completed", 3, false}));
  script.turns.push_back(std::optional(gateway::CloudGatewayTurnOutcome{"t2", "s2", "failed", 0, true}));
  auto config = config_with_cloud(true);
  MainLoop loop(config, LoopParameters{15, 60, 4}, script.steps());
  loop.run_tick();

  // config_with_cloud leaves ostrel_cli_path unset, so /usr/local/bin/ostrel is what the loop
  // passed, with a 300 second timeout.
  const std::string turn_call = "turn https://c.example /tmp/state.json /tmp/setup /usr/local/bin/ostrel 300";
  EXPECT_EQ(script.calls,
            (Strings{"record", "recover", "sync", "job", "job", turn_call, turn_call, turn_call}));
  EXPECT_EQ(log.lines,
            (Strings{"INFO ov_daemon: synced daemon runtime state to yelt Cloud device_id=dev-1 latest_health=healthy "
                     "queued_job_count=0 queued_turn_count=1 pending_outbox_entries=5 used_device_credential=true",
                     kJobA,
                     "WARN ov_daemon: failed to execute a queued yelt Cloud remote job; draining remaining "
                     "error=Message(\"boom \\\"x\\\"\")",
                     "INFO ov_daemon: processed one queued yelt Cloud gateway turn turn_id=t1 session_id=s1 "
                     "state=completed streamed_chunks=3 queued_for_retry=false",
                     "INFO ov_daemon: processed one queued yelt Cloud gateway turn turn_id=t2 session_id=s2 "
                     "state=failed streamed_chunks=0 queued_for_retry=true"}));

  // A failing turn ends the turn drain with its warning.
  script.calls.clear();
  log.lines.clear();
  script.syncs.push_back(std::optional(sync_outcome(0)));
  // Dropping the leftover "never" job makes this tick's job drain stop after one empty call.
  script.jobs.clear();
  script.turns.push_back(Err(DaemonError(IoError::from_errno(2))));
  loop.run_tick();
  // Tick 1 is not a history tick, so it collects; the single failing turn ends the turn drain.
  EXPECT_EQ(script.calls, (Strings{"collect", "recover", "sync", "job", turn_call}));
  // The sync line and the turn warning.
  ASSERT_EQ(log.lines.size(), 2u);
  // An IoError prints as Io(Os { code, message }).
  EXPECT_EQ(log.lines[1],
            "WARN ov_daemon: failed to execute a queued yelt Cloud gateway turn; draining remaining "
            "error=Io(Os { code: 2, message: \"No such file or directory\" })");
}

}  // namespace
}  // namespace ov::loop

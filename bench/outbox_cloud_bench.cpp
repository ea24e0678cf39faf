// The cloud outbox at its default cap of 96 entries, and one sync cycle, against the loopback
// fake cloud in a temp directory:
//   queue_at_cap      one queueing into a full outbox file (load, replace, drop, save);
//   replay_full       replaying 96 due entries (one signed POST and one save each);
//   sync_cycle        one whole sync cycle of a registered, credentialed device.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <fstream>

#include "common/log.hpp"
#include "daemon/cloud_link/bridge_state.hpp"
#include "daemon/cloud_link/outbox_queue.hpp"
#include "daemon/cloud_link/outbox_replay.hpp"
#include "daemon/cloud_link/sync.hpp"
#include "support/fake_cloud.hpp"
#include "daemon_bench_main.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace ov;
using namespace ov::cloud_link;

// Serves both as the number of entries the prefilled outboxes hold and as the cap passed to
// queueing, so queue_at_cap always writes into a file that is already at its cap.
constexpr std::uint64_t kCap = 96;

CloudOutboxEntry telemetry_entry(const std::string& device) {
  CloudOutboxEntry::Telemetry t;
  t.queued_at_unix = 1765500000;
  t.device_id = device;
  t.request.health = "warning";
  t.request.device_name = "ostrel-box";
  t.request.uptime = "1d 1h";
  t.request.network_addresses = std::vector<cloud_messages::DeviceNetworkAddress>{{"eth0", "ethernet", "192.168.1.20"}};
  return CloudOutboxEntry{t};
}

CloudOutboxEntry chunk_entry(int turn) {
  CloudOutboxEntry::GatewayTurnChunk c;
  c.queued_at_unix = 1765500000;
  c.device_id = "device-1";
  c.turn_id = "turn-" + std::to_string(turn);
  c.request.content = std::string(512, 'a');
  c.request.sequence = turn;
  return CloudOutboxEntry{c};
}

CloudOutbox full_outbox() {
  CloudOutbox outbox;
  // Odd indexes get chunk entries and even ones get telemetry entries for devices d0, d2 and so
  // on, so the 96 entries split 48 and 48.
  for (int i = 0; i < static_cast<int>(kCap); ++i) outbox.entries.push_back(i % 2 ? chunk_entry(i) : telemetry_entry("d" + std::to_string(i)));
  return outbox;
}

// Installs a log writer that discards every message, so logging is not part of any measured time.
void quiet() { log::set_writer([](std::string_view) {}); }

void queue_at_cap(benchmark::State& state) {
  quiet();
  test::TempDir dir;
  auto path = dir.path() / "cloud-outbox.json";
  (void)save_cloud_outbox(path, full_outbox());
  // Counts iterations so each queued chunk gets its own turn id and sequence, starting at
  // turn-1000, distinct from every turn id already in the file (turn-1 to turn-95).
  int n = 0;
  for (auto _ : state) {
    auto r = queue_cloud_outbox_entry(path, chunk_entry(1000 + n++), kCap);
    // The returned value must stay at kCap after every queueing, since the file starts at the cap;
    // anything else stops the benchmark with an error.
    if (!r || *r != kCap) state.SkipWithError("queueing failed");
  }
}
BENCHMARK(queue_at_cap)->Unit(benchmark::kMicrosecond);

CloudSyncConfig config_for(const test::FakeCloud& cloud, const test::TempDir& dir) {
  CloudSyncConfig config;
  config.api_base_url = cloud.base_url();
  config.prototype_access_key = "test-access-key";
  config.bridge_state_path = (dir.path() / "cloud-bridge-state.json").string();
  config.outbox_path = (dir.path() / "cloud-outbox.json").string();
  return config;
}

void replay_full(benchmark::State& state) {
  quiet();
  test::TempDir dir;
  test::FakeCloud cloud;
  // The fake cloud accepts the same credential that the bridge state carries, so the signed POSTs
  // of the replay can succeed.
  cloud.accept_credential("cred");
  CloudSyncConfig config = config_for(cloud, dir);
  CloudBridgeState bridge;
  bridge.device_id = "device-1";
  bridge.device_credential = "cred";
  CloudOutbox outbox;
  for (int i = 0; i < static_cast<int>(kCap); ++i) outbox.entries.push_back(chunk_entry(i));
  for (auto _ : state) {
    // Rewriting the 96-entry outbox and clearing the fake cloud's request log happen while the
    // clock is paused. Each replay must empty the file (left must be 0), so without the rewrite,
    // later iterations would find nothing to send.
    state.PauseTiming();
    (void)save_cloud_outbox(config.outbox_path, outbox);
    cloud.clear_log();
    state.ResumeTiming();
    auto left = flush_cloud_outbox(config, bridge);
    if (!left || *left != 0) state.SkipWithError("replay failed");
  }
  // Reports the entry count next to the time, so the cost of one entry is the time divided by 96.
  state.counters["entries"] = static_cast<double>(kCap);
}
BENCHMARK(replay_full)->Unit(benchmark::kMillisecond);

void sync_cycle(benchmark::State& state) {
  quiet();
  test::TempDir dir;
  test::FakeCloud cloud;
  CloudSyncConfig config = config_for(cloud, dir);
  SyncPaths paths{dir.path() / "bootstrap-state.json", dir.path() / "setup", dir.path() / "update-status.json",
                  (dir.path() / "ostrel").string()};
  // Writes the bootstrap state of a connected device whose setup is complete, before any sync
  // reads it.
  std::ofstream(paths.bootstrap_state)
      << "{\"version\":1,\"device\":{\"hostname\":\"ostrel-box\",\"hardware_model\":\"pi5\",\"serial_number\":\"SN\","
         "\"primary_mac\":null,\"supported\":true},\"provisioning\":\"connected\",\"wifi\":{\"ssid\":null,"
         "\"hidden\":false,\"country\":null,\"ip_address\":null,\"last_error\":null},\"setup_complete\":true,"
         "\"created_at_unix\":1,\"updated_at_unix\":2}";
  TelemetryProbes probes;
  // Points the probe at a path inside the temp directory that nothing creates.
  probes.gpioinfo_program = (dir.path() / "no-gpioinfo").string();
  health::RuntimeHealthSnapshot snapshot;
  // Register and exchange once; every measured cycle then replays (nothing) and uploads.
  (void)sync_cloud_bridge_blocking(config, paths, snapshot, probes);
  (void)sync_cloud_bridge_blocking(config, paths, snapshot, probes);
  for (auto _ : state) {
    auto r = sync_cloud_bridge_blocking(config, paths, snapshot, probes);
    // A cycle counts only if it returns a non-empty result whose used_device_credential is set;
    // anything else stops the benchmark with an error.
    if (!r || !r.value() || !r.value()->used_device_credential) state.SkipWithError("sync failed");
  }
}
BENCHMARK(sync_cycle)->Unit(benchmark::kMillisecond);

}  // namespace

OV_DAEMON_BENCHMARK_MAIN()

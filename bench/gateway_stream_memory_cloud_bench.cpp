// Peak memory of one chat turn whose agent runtime streams a long answer: "message.delta"
// events of 4 MiB each, as many as the argument's MiB make, then "run.completed", from the
// loopback fake runs API; every delta goes on to the fake cloud as a chunk, and the cloud
// takes each at once, or (first_chunk_post_fails) refuses the first, so that the rest of the
// answer joins the held chunk that the turn queues in the outbox. The turn (process_cloud_gateway_turn_once_blocking, with the allocator
// set up as ov-daemon sets it up) runs in a child process, this program again with "--turn",
// so that the figure is the turn's alone and not the fakes': the child reads its VmRSS, resets
// its peak (/proc/self/clear_refs), runs the turn and reads VmHWM. Counters, in MiB:
//   idle             VmRSS of the child before the turn;
//   peak_above_idle  VmHWM during the turn minus idle;
//   streamed         delta text the runtime sent.
// Target: peak_above_idle at most 32 MiB, whatever the length of the stream.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "daemon/cloud_link/bridge_state.hpp"
#include "daemon/core/allocator.hpp"
#include "daemon/gateway/turn_driver.hpp"
#include "support/child_process.hpp"
#include "support/cloud_fixture.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_runs_api.hpp"
#include "support/gateway_run_fixture.hpp"
#include "support/proc_files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace ov;

constexpr std::size_t kDeltaBytes = 4u << 20;

// A "Name:   N kB" line of /proc/self/status, in KiB, or -1.
long status_kib(const char* name) {
  const std::string status = test::read_proc_file("/proc/self/status");
  const auto at = status.find(name);
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + std::strlen(name), nullptr, 10);
}

// The child: one turn against the fakes of the parent, state files under `dir`. Prints
// "idle_kib peak_kib state streamed_chunks".
int run_turn(const stdfs::path& dir, const std::string& cloud_url, const std::string& runs_port) {
  configure_allocator();
  log::set_writer([](std::string_view) {});
  CloudSyncConfig config;
  config.api_base_url = cloud_url;
  config.prototype_access_key = "test-access-key";
  config.bridge_state_path = (dir / "runtime" / "cloud-bridge-state.json").string();
  config.outbox_path = (dir / "runtime" / "cloud-outbox.json").string();
  config.request_timeout = Seconds(60);
  gateway::GatewayTurnSeams seams;
  const std::map<std::string, std::string> env = {{"OSTREL_API_SERVER_URL", "http://127.0.0.1"},
                                                  {"OSTREL_API_SERVER_PORT", runs_port}};
  seams.env = [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  seams.paths.session_map = dir / "runtime" / "gateway-session-map.json";
  seams.paths.current_session = dir / "runtime" / "gateway-current-session.txt";
  seams.paths.agent_home = dir / "home";

  const long idle = status_kib("VmRSS:");
  // "5" resets the peak resident size to the present one.
  std::ofstream("/proc/self/clear_refs") << "5";
  auto outcome = gateway::process_cloud_gateway_turn_once_blocking(
      config, (dir / "bootstrap-state.json").string(), (dir / "setup").string(), (dir / "no-ostrel").string(),
      Seconds(300), seams);
  const long peak = status_kib("VmHWM:");
  if (!outcome || !*outcome) {
    std::printf("turn failed: %s\n", outcome ? "no turn claimed" : outcome.error().display().c_str());
    return 1;
  }
  std::printf("%ld %ld %s %llu\n", idle, peak, (*outcome)->state.c_str(),
              static_cast<unsigned long long>((*outcome)->streamed_chunks));
  return 0;
}

std::string self_program() {
  std::error_code ec;
  return stdfs::read_symlink("/proc/self/exe", ec).string();
}

void gateway_stream_memory(benchmark::State& state) {
  log::set_writer([](std::string_view) {});
  const auto deltas = static_cast<std::size_t>(state.range(0)) * (1u << 20) / kDeltaBytes;
  const bool first_post_fails = state.range(1) != 0;
  for (auto _ : state) {
    test::TempDir dir;
    const stdfs::path base = stdfs::canonical(dir.path());
    test::FakeCloud cloud;
    cloud.accept_credential("cred-1");
    if (!cloud_link::save_cloud_bridge_state(base / "runtime" / "cloud-bridge-state.json",
                                             test::registered_bridge_state(cloud, "cred-1"))) {
      state.SkipWithError("cannot write the bridge state");
      return;
    }
    test::write_completed_bootstrap_state(base / "bootstrap-state.json");
    cloud.queue_reply(cloud.device_path("/gateway-turns/claim-next"), test::claimed_turn_reply({}));
    // The cloud keeps no bodies: it counts the chunks and keeps the completion.
    std::mutex mu;
    std::size_t chunk_posts = 0;
    std::string completion;
    const std::string chunks_target = cloud.device_path("/gateway-turns/turn-1/chunks");
    const std::string complete_target = cloud.device_path("/gateway-turns/turn-1/complete");
    if (first_post_fails) cloud.fail(chunks_target, 503);
    cloud.set_observer([&](const test::RecordedRequest& r) {
      {
        std::lock_guard lock(mu);
        if (r.target == chunks_target && r.status < 400) ++chunk_posts;
        if (r.target == complete_target && r.status < 400) completion = r.body;
      }
      cloud.clear_log();
    });

    std::string text;
    const std::string line = "The answer goes on and on, as a runaway model's does. ";
    while (text.size() + line.size() <= kDeltaBytes) text += line;
    text.resize(kDeltaBytes, '.');
    auto delta = std::make_shared<const std::string>(test::FakeRunsApi::delta(text));
    test::FakeRunsApi api;
    test::FakeRunsApi::Run run;
    run.chunk_source = [delta, deltas](std::size_t i) -> std::optional<std::string> {
      if (i < deltas) return *delta;
      if (i == deltas) return test::FakeRunsApi::completed();
      return std::nullopt;
    };
    api.add_run(std::move(run));

    test::ChildProcess turn({self_program(), "--turn", base.string(), cloud.base_url(), std::to_string(api.port())},
                            {"PATH=/usr/bin:/bin"});
    const test::ProgramResult result = turn.wait(std::chrono::minutes(10));
    cloud.set_observer(nullptr);
    long idle = 0, peak = 0;
    unsigned long long streamed_chunks = 0;
    char turn_state[32] = {0};
    if (result.exit_code != 0 ||
        std::sscanf(result.out.c_str(), "%ld %ld %31s %llu", &idle, &peak, turn_state, &streamed_chunks) != 4) {
      state.SkipWithError(("the turn failed: " + result.out + result.err).c_str());
      return;
    }
    std::lock_guard lock(mu);
    const bool as_expected =
        first_post_fails ? std::string(turn_state) == "running" && chunk_posts == 0 && completion.empty()
                         : std::string(turn_state) == "completed" && streamed_chunks == deltas + 1 &&
                               chunk_posts == deltas + 1 &&
                               completion.find(text.substr(0, 3500) + "...") != std::string::npos;
    if (!as_expected) {
      state.SkipWithError(("unexpected turn: " + result.out).c_str());
      return;
    }
    state.counters["idle"] = static_cast<double>(idle) / 1024.0;
    state.counters["peak_above_idle"] = static_cast<double>(peak - idle) / 1024.0;
    state.counters["streamed"] = static_cast<double>(deltas * kDeltaBytes) / (1 << 20);
  }
}
BENCHMARK(gateway_stream_memory)
    ->ArgNames({"stream_mib", "first_chunk_post_fails"})
    ->Args({256, 0})
    ->Args({1024, 0})
    ->Args({256, 1})
    ->Args({1024, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--turn") return run_turn(argv[2], argv[3], argv[4]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

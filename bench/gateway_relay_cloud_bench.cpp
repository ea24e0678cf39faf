// The cost of relaying a run's answer to the cloud as it streams, against loopback fakes:
//   (a) run_ostrel_chat_via_api_runs on a run of 500 "message.delta" events, each posted to
//       the fake cloud as a chunk;
//   (b) `curl -sN` reading the same event stream (the cost of the stream alone);
//   (c) 500 bare post_gateway_turn_chunk calls (the cost of the chunk posts alone).
// Reports ((a) - (b)) / 500, the relay's cost per chunk, and its ratio to (c) / 500: how much
// the relay adds to a chunk post. Each figure is the median of several rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "daemon/cloud_link/replay_posts.hpp"
#include "daemon/gateway/runs_api.hpp"
#include "support/cloud_fixture.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_runs_api.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace ov;
using Clock = std::chrono::steady_clock;

constexpr int kDeltas = 500;
constexpr int kRounds = 5;

std::vector<std::string> delta_stream() {
  std::vector<std::string> chunks;
  for (int i = 0; i < kDeltas; ++i) chunks.push_back(test::FakeRunsApi::delta("piece " + std::to_string(i) + " "));
  chunks.push_back(test::FakeRunsApi::completed());
  return chunks;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double seconds_of(F&& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  log::set_writer([](std::string_view) {});
  test::TempDir dir;
  test::FakeCloud cloud;
  cloud.accept_credential("cred-1");
  CloudSyncConfig config = test::fake_cloud_config(cloud, dir.path());
  cloud_link::CloudBridgeState bridge = test::registered_bridge_state(cloud, "cred-1");
  test::FakeRunsApi api;
  cloud_messages::CloudGatewayTurn turn;
  turn.id = "turn-1";
  turn.session_id = "chat-1";
  turn.content = "hi";

  std::vector<double> relay, stream_only, posts_only;
  for (int round = 0; round < kRounds; ++round) {
    api.add_run(delta_stream());
    std::uint64_t streamed = 0;
    bool flow = false;
    std::optional<gateway::HeldTurnChunk> held;
    bool ok = true;
    relay.push_back(seconds_of([&] {
      auto out = gateway::run_ostrel_chat_via_api_runs(api.base_url(), api.key(), turn.content, turn.session_id,
                                                       std::nullopt, turn, std::nullopt, std::nullopt, config,
                                                       *bridge.device_id, bridge, streamed, flow, held);
      ok = out && !held && streamed == kDeltas + 1;
    }));
    if (!ok) {
      std::fprintf(stderr, "relay run failed\n");
      return 1;
    }

    const std::string run_id = "curl-run-" + std::to_string(round);
    test::FakeRunsApi::Run run;
    run.chunks = delta_stream();
    api.set_run(run_id, run);
    const std::string command = "curl -sN -o /dev/null -H 'Authorization: Bearer " + api.key() +
                                "' -H 'Accept: text/event-stream' -H 'User-Agent: yelt-ov-daemon/0.1.0' '" +
                                api.base_url() + "/v1/runs/" + run_id + "/events'";
    int rc = 0;
    stream_only.push_back(seconds_of([&] { rc = std::system(command.c_str()); }));
    if (rc != 0) {
      std::fprintf(stderr, "curl failed: %d\n", rc);
      return 1;
    }

    ok = true;
    posts_only.push_back(seconds_of([&] {
      for (int i = 0; i < kDeltas; ++i) {
        cloud_messages::StreamGatewayTurnChunkRequest chunk{"piece " + std::to_string(i) + " ", i, false};
        ok = ok && cloud_link::post_gateway_turn_chunk(config, *bridge.device_id, turn.id, chunk, "cred-1");
      }
    }));
    if (!ok) {
      std::fprintf(stderr, "chunk post failed\n");
      return 1;
    }
  }
  if (!api.rejections().empty()) {
    std::fprintf(stderr, "runs API refused: %s\n", api.rejections().front().c_str());
    return 1;
  }

  const double a = median(relay), b = median(stream_only), c = median(posts_only);
  const double per_chunk = (a - b) / kDeltas, per_post = c / kDeltas;
  std::printf("relay (a)          %8.1f ms for %d deltas\n", a * 1e3, kDeltas);
  std::printf("curl stream (b)    %8.1f ms\n", b * 1e3);
  std::printf("bare posts (c)     %8.1f ms for %d chunks\n", c * 1e3, kDeltas);
  std::printf("relay per chunk    %8.1f us  ((a)-(b))/%d\n", per_chunk * 1e6, kDeltas);
  std::printf("post per chunk     %8.1f us  (c)/%d\n", per_post * 1e6, kDeltas);
  std::printf("ratio              %8.2f   (target <= 1.25)\n", per_chunk / per_post);
  return 0;
}

// A runs API run against the fakes: the fake cloud with a registered device, the fake runs
// API, a claimed turn, and the turn state the driver would hand to the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/cloud_link/bridge_state.hpp"
#include "daemon/cloud_messages/gateway_claim.hpp"
#include "daemon/gateway/runs_api.hpp"
#include "support/cloud_fixture.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_runs_api.hpp"
#include "support/temp_dir.hpp"

namespace ov::test {

// The reply of a claim that hands out `turn` (JSON of a CloudGatewayTurn's fields).
inline FakeReply claimed_turn_reply(const nlohmann::json& turn_fields) {
  // The defaults make a complete queued turn, and each key of `turn_fields` replaces or adds the
  // field of that name; {"state":"running"}, for example, gives the defaults with only the state
  // changed.
  nlohmann::json turn{{"id", "turn-1"},         {"sessionId", "chat-1"},      {"deviceId", "device-1"},
                      {"state", "queued"},      {"content", "hi"},            {"createdAtIso", "2026-01-01T00:00:00Z"},
                      {"updatedAtIso", "2026-01-01T00:00:00Z"}};
  for (auto it = turn_fields.begin(); it != turn_fields.end(); ++it) turn[it.key()] = it.value();
  // The turn is wrapped as {"turn":{...}} in a 200 JSON reply; the trailing reply fields stay
  // empty.
  return FakeReply{200, nlohmann::json{{"turn", turn}}.dump(), "application/json", {}, {}, {}};
}

// `streamed_chunks`, `approval_flow_active` and `held` go to the run by reference and are never
// reset here, so a second `run` (a resume) starts from what the first one left.
struct GatewayRunFixture {
  FakeCloud cloud;
  FakeRunsApi api;
  TempDir dir;
  CloudSyncConfig config;
  cloud_link::CloudBridgeState bridge;
  cloud_messages::CloudGatewayTurn turn;
  std::uint64_t streamed_chunks = 0;
  bool approval_flow_active = false;
  std::optional<gateway::HeldTurnChunk> held;
  gateway::RunsApiSeams seams;
  std::optional<std::string> model;

  GatewayRunFixture() {
    cloud.accept_credential("cred-1");
    config = fake_cloud_config(cloud, dir.path());
    bridge = registered_bridge_state(cloud, "cred-1");
    turn.id = "turn-1";
    turn.session_id = "chat-1";
    turn.content = "hi";
  }

  // Passing a choice sets `approval_flow_active` before the call. `bridge.device_id` is
  // dereferenced, so it must be set.
  DResult<gateway::OstrelApiRunOutcome> run(std::optional<std::string> run_id = std::nullopt,
                                            std::optional<std::string> choice = std::nullopt) {
    if (choice) approval_flow_active = true;
    return gateway::run_ostrel_chat_via_api_runs(api.base_url() + "/", api.key(), turn.content, turn.session_id, model,
                                                 turn, run_id, choice, config, *bridge.device_id, bridge,
                                                 streamed_chunks, approval_flow_active, held, seams);
  }

  // The device-scoped path of turn-1 on the fake cloud; `what` "chunks", for example, gives the
  // chunk upload path.
  std::string turn_path(const std::string& what) const { return cloud.device_path("/gateway-turns/turn-1/" + what); }

  // The chunk bodies the cloud took, in order.
  std::vector<std::string> posted_chunks() const {
    std::vector<std::string> out;
    for (const auto& r : cloud.requests_to(turn_path("chunks"))) {
      // Only requests the cloud answered below 400 count, so rejected chunk posts are left out.
      if (r.status < 400) out.push_back(r.body);
    }
    return out;
  }
  // Every body sent to `target`, whatever its reply status.
  std::vector<std::string> bodies(const std::string& target) const {
    std::vector<std::string> out;
    for (const auto& r : cloud.requests_to(target)) out.push_back(r.body);
    return out;
  }
};

// Builds the body by hand so that the keys come out as content, sequence, isFinal, an order that a
// dump of one nlohmann object, whose keys are sorted, would not give. The dumped {"content":...}
// loses its closing brace and the other two fields are appended: ("Hel", 1, false) gives
// {"content":"Hel","sequence":1,"isFinal":false}.
inline std::string chunk_body(const std::string& content, int sequence, bool is_final) {
  return nlohmann::json{{"content", content}}.dump().substr(0, nlohmann::json{{"content", content}}.dump().size() - 1) +
         ",\"sequence\":" + std::to_string(sequence) + ",\"isFinal\":" + (is_final ? "true" : "false") + "}";
}

}  // namespace ov::test

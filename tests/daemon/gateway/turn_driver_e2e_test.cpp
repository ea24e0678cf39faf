/*
 * Drives a whole gateway turn end to end: a claim from a fake cloud, an answer from a fake runs
 * API or, when that is unreachable, from the fake command-line program, then chunks and a
 * completion posted back. The Driver fixture sets up a registered bridge state, a bootstrap state
 * file, the chat-1 session folder and an environment map, and passes them through
 * GatewayTurnSeams, whose env, clock and sleep hooks the tests replace. Each test queues a turn,
 * scripts the answer, calls run() once, and reads back what the cloud received, the bridge state's
 * last error and the outbox. Failure cases check that undeliverable chunks and completions are
 * queued and that a later flush delivers them in order.
 */
#include "daemon/gateway/turn_driver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "common/log.hpp"
#include "common/text.hpp"
#include "daemon/cloud_link/bridge_state.hpp"
#include "daemon/cloud_link/outbox_queue.hpp"
#include "daemon/cloud_link/outbox_replay.hpp"
#include "daemon/gateway/gateway_test_support.hpp"
#include "daemon/gateway/log_detail.hpp"
#include "support/fake_ostrel.hpp"
#include "support/gateway_run_fixture.hpp"

namespace ov::gateway {
namespace {

using ov::test::chunk_body;
using ov::test::claimed_turn_reply;
using ov::test::FakeOstrel;
using ov::test::FakeReply;
using ov::test::FakeRunsApi;
using test::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A bootstrap state that marks setup as complete; run() reads it from state_path.
constexpr const char* kBootstrap =
    "{\"version\":1,\"device\":{\"hostname\":\"ostrel-box\",\"hardware_model\":\"pi5\",\"serial_number\":\"SN\","
    "\"primary_mac\":null,\"supported\":true},\"provisioning\":\"connected\",\"wifi\":{\"ssid\":null,"
    "\"hidden\":false,\"country\":null,\"ip_address\":null,\"last_error\":null},\"setup_complete\":true,"
    "\"created_at_unix\":1,\"updated_at_unix\":2}";

// One device with a queued turn, the fake cloud, runs API and command-line program.
struct Driver : test::GatewayFixture {
  const std::filesystem::path& dir_path() const { return temp.path(); }
  ov::test::FakeCloud cloud;
  // Held by pointer so runs_api_down can destroy the server partway through a test.
  std::unique_ptr<FakeRunsApi> api = std::make_unique<FakeRunsApi>();
  CloudSyncConfig config;
  // The hooks handed to the driver. The constructor fills env and paths, and virtual_clock
  // replaces the runs clock and sleep.
  GatewayTurnSeams seams;
  std::string state_path;
  std::filesystem::path setup_root;
  std::filesystem::path home;
  // The lookup table seams.env reads. Tests may edit it after construction, because the lambda
  // looks names up at call time.
  std::map<std::string, std::string> env;
  // Starts at the clock's epoch and moves only through the fake sleep.
  std::chrono::steady_clock::time_point virtual_now{};

  Driver() {
    cloud.accept_credential("cred-1");
    config = ov::test::fake_cloud_config(cloud, temp.path() / "cloud");
    // The driver needs a registered bridge state with a device id; without one it asks nothing of
    // the cloud, as the first test shows.
    EXPECT_TRUE(cloud_link::save_cloud_bridge_state(config.bridge_state_path,
                                                    ov::test::registered_bridge_state(cloud, "cred-1")));
    state_path = (temp.path() / "bootstrap-state.json").string();
    std::ofstream(state_path) << kBootstrap;
    setup_root = temp.path() / "setup";
    home = paths.agent_home;
    // The chat-1 session folder exists from the start, so the turn's file capture has a real
    // folder to walk.
    std::filesystem::create_directories(home / ".yelt_me_data" / "Sessions" / "chat-1");
    // The runs API is reached through these three variables, with the port of the fake server.
    env = {{"OSTREL_API_SERVER_URL", "http://127.0.0.1/"},
           {"OSTREL_API_SERVER_PORT", std::to_string(api->port())},
           {"OSTREL_API_SERVER_KEY", api->key()}};
    // Unset names give nullopt, and each call reads the current map.
    seams.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    seams.paths = paths;
  }

  std::string claim_path() const { return cloud.device_path("/gateway-turns/claim-next"); }
  std::string turn_path(const std::string& what) const { return cloud.device_path("/gateway-turns/turn-1/" + what); }

  // The claim hands out `turn` once; approval polls get 204 `empty_polls` times, then `polled`.
  void queue_turn(nlohmann::json turn, int empty_polls = 0, nlohmann::json polled = nullptr) {
    // The counters sit behind shared pointers so every copy of the by-value lambda shares one
    // count.
    auto claims = std::make_shared<int>(0);
    auto polls = std::make_shared<int>(0);
    cloud.set_handler(claim_path(), [=](const ov::test::RecordedRequest& r) {
      // A bare "{}" body is a normal claim; any other body is an approval poll.
      if (r.body == "{}") {
        // Only the first normal claim gets the turn; later claims get 204.
        return (*claims)++ == 0 ? claimed_turn_reply(turn) : FakeReply{204, "", "application/json", {}, {}, {}};
      }
      // Without a polled reply every poll is empty. Otherwise the first empty_polls polls get 204
      // and each later one gets polled.
      if (polled.is_null() || (*polls)++ < empty_polls) return FakeReply{204, "", "application/json", {}, {}, {}};
      return claimed_turn_reply(polled);
    });
  }
  // The approval wait on a clock that only moves when the relay sleeps.
  void virtual_clock(std::chrono::milliseconds wait) {
    seams.runs.approval_wait = wait;
    // now and sleep share virtual_now, so the approval wait passes only through the relay's sleeps
    // and the test never waits in real time.
    seams.runs.now = [this] { return virtual_now; };
    seams.runs.sleep = [this](std::chrono::milliseconds d) { virtual_now += d; };
  }
  void runs_api_down() {
    // Destroying the fake frees its port while env still names it, so the driver finds nothing
    // listening and falls back to the command line.
    const int port = api->port();
    api.reset();
    env["OSTREL_API_SERVER_PORT"] = std::to_string(port);
  }

  DResult<std::optional<CloudGatewayTurnOutcome>> run() {
    return process_cloud_gateway_turn_once_blocking(config, state_path, setup_root.string(), ostrel.program(),
                                                    Seconds(30), seams);
  }
  // A call error or a no-turn result becomes a test failure and a default outcome, so callers can
  // read fields directly.
  CloudGatewayTurnOutcome run_turn() {
    auto out = run();
    EXPECT_TRUE(out) << (out ? "" : out.error().display());
    if (!out || !*out) {
      ADD_FAILURE() << "no outcome";
      return {};
    }
    return **out;
  }
  std::vector<std::string> bodies(const std::string& target) const {
    std::vector<std::string> out;
    for (const auto& r : cloud.requests_to(target)) out.push_back(r.body);
    return out;
  }
  // Keeps only requests the fake answered below 400, which drops chunk posts that failed.
  std::vector<std::string> posted(const std::string& target) const {
    std::vector<std::string> out;
    for (const auto& r : cloud.requests_to(target)) {
      if (r.status < 400) out.push_back(r.body);
    }
    return out;
  }
  std::optional<std::string> last_error() const {
    // Read from the saved bridge state file, so it shows what the driver persisted.
    auto state = cloud_link::load_cloud_bridge_state(config.bridge_state_path);
    EXPECT_TRUE(state);
    return state ? state->last_error : std::nullopt;
  }
  std::vector<std::string> outbox_kinds() const {
    auto outbox = cloud_link::load_cloud_outbox(config.outbox_path);
    EXPECT_TRUE(outbox);
    std::vector<std::string> kinds;
    if (outbox) {
      for (const auto& e : outbox->entries) kinds.emplace_back(e.kind());
    }
    return kinds;
  }
  // Sets the fake program's answer for calls whose arguments begin with "chat".
  void answer_on_command_line(const std::string& bash) { ostrel.on("chat", bash); }
  std::size_t chat_runs() const {
    std::size_t n = 0;
    // Counts calls whose arguments start with "chat ", matched just after the '|' that ends the
    // working directory.
    for (const auto& c : ostrel.calls()) n += c.find("|chat ") != std::string::npos ? 1 : 0;
    return n;
  }
};

std::string completion(const std::string& content) {
  // Cuts the closing brace off the JSON for {content} and appends isFinal, giving the driver's key
  // order. For example, "Hi" gives {"content":"Hi","isFinal":true}.
  return nlohmann::json{{"content", content}}.dump().substr(0, nlohmann::json{{"content", content}}.dump().size() - 1) +
         ",\"isFinal\":true}";
}

TEST(GatewayTurnDriverTest, NothingToDoGivesNoOutcome) {
  Driver d;
  auto none = d.run();
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(*none);
  // One claim is made, and the runs API is never called when the cloud has no turn.
  EXPECT_EQ(d.cloud.count(d.claim_path()), 1u);
  EXPECT_THAT(d.api->requests(), IsEmpty());

  // Without a device id nothing is asked of the cloud.
  Driver unregistered;
  // Saving a default state clears the device id.
  ASSERT_TRUE(cloud_link::save_cloud_bridge_state(unregistered.config.bridge_state_path, {}));
  auto none2 = unregistered.run();
  ASSERT_TRUE(none2);
  EXPECT_FALSE(*none2);
  EXPECT_THAT(unregistered.cloud.requests(), IsEmpty());
}

TEST(GatewayTurnDriverTest, AStreamedRunIsCompletedWithTheWholeAnswer) {
  LogCapture logs;
  Driver d;
  d.queue_turn({{"content", "say hello"}});
  // Three deltas and a completed event give four chunks, the last one empty and final, and the
  // whole answer "Hello" in one completion.
  d.api->add_run({FakeRunsApi::delta("Hel"), FakeRunsApi::delta("l"), FakeRunsApi::delta("o"), FakeRunsApi::completed()});
  auto out = d.run_turn();
  EXPECT_EQ(out.turn_id, "turn-1");
  EXPECT_EQ(out.session_id, "chat-1");
  EXPECT_EQ(out.state, "completed");
  EXPECT_EQ(out.streamed_chunks, 4u);
  EXPECT_FALSE(out.queued_for_retry);
  EXPECT_THAT(d.bodies(d.turn_path("chunks")), ElementsAre(chunk_body("Hel", 0, false), chunk_body("l", 1, false),
                                                         chunk_body("o", 2, false), chunk_body("", 3, true)));
  EXPECT_THAT(d.bodies(d.turn_path("complete")), ElementsAre(completion("Hello")));
  // The start body carries the turn's content, its session id and a timeout of 180.
  EXPECT_THAT(d.api->start_bodies(), ElementsAre(R"({"input":"say hello","session_id":"chat-1","timeout":180})"));
  // Chunks already streamed are not posted again from the full answer, and the API key never
  // appears in the logs.
  EXPECT_FALSE(logs.find("Streaming path already posted chunks; skipping re-split").empty());
  EXPECT_FALSE(logs.find("operation_id=unknown").empty());
  EXPECT_EQ(logs.find(d.api->key()), "");
  EXPECT_EQ(d.last_error(), std::nullopt);
  // No chat call is made: the command line is used only when the runs API is unreachable.
  EXPECT_EQ(d.chat_runs(), 0u);
}

// The run keeps only the head of a long answer; the completion and the logged count must be
// what the whole answer gives, and every delta must still reach the cloud.
TEST(GatewayTurnDriverTest, ALongStreamedAnswerIsCompletedAndCountedAsAWholeOne) {
  auto times = [](std::string_view text, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += text;
    return out;
  };
  // Each repeat holds a two-, a three-, a four- and a one-byte UTF-8 character, so 125 repeats
  // make 500 characters and 1,250 bytes.
  const std::string mixed = times("\u00e9\u65e5\U0001F600a", 125);  // 500 characters
  struct Case {
    const char* name;
    std::vector<std::string> deltas;
    std::string output;  // of "run.completed"
    std::string answer;
  } cases[] = {
      {"exactly 3,500 characters", std::vector<std::string>(7, mixed), "", times(mixed, 7)},
      {"3,501 characters", {times(mixed, 7), "b"}, "", times(mixed, 7) + "b"},
      {"the cut between two deltas of multi-byte characters", {times(mixed, 7), "\u65e5\u672c"}, "",
       times(mixed, 7) + "\u65e5\u672c"},
      {"a long answer", std::vector<std::string>(40, mixed), "", times(mixed, 40)},
      {"white space first", {std::string(5000, ' '), "answer"}, "", std::string(5000, ' ') + "answer"},
      {"a long output and no delta", {}, times(mixed, 10), times(mixed, 10)},
      {"a short output", {}, "Hi", "Hi"},
  };
  // Seven repeats are exactly 3,500 characters, the completion's cap. One more character crosses
  // it, and the third case puts the cut between two deltas of multi-byte characters.
  for (const auto& c : cases) {
    LogCapture logs;
    Driver d;
    d.queue_turn({});
    std::vector<std::string> stream;
    for (const auto& delta : c.deltas) stream.push_back(FakeRunsApi::delta(delta));
    stream.push_back(FakeRunsApi::completed(c.output));
    d.api->add_run(stream);
    EXPECT_EQ(d.run_turn().state, "completed") << c.name;
    // The completion is the whole answer cut by truncate_text to 3,500 characters, not the shorter
    // head the run kept.
    EXPECT_THAT(d.bodies(d.turn_path("complete")), ElementsAre(completion(truncate_text(c.answer, 3500)))) << c.name;
    // Counts are in UTF-8 characters: "a long answer" logs 20,000 although it is 50,000 bytes.
    const std::string chars = "response_chars=" + std::to_string(utf8_char_count(c.answer));
    EXPECT_THAT(logs.find("Ostrel API runs streaming completed for gateway turn"), HasSubstr(chars)) << c.name;
    EXPECT_THAT(logs.find("Ostrel API run completed"), HasSubstr(chars)) << c.name;
    std::string streamed;
    for (const auto& body : d.posted(d.turn_path("chunks"))) {
      streamed += nlohmann::json::parse(body).at("content").get<std::string>();
    }
    // The chunks are the deltas joined. When there are no deltas, the run.completed output reaches
    // only the completion, never the chunks.
    EXPECT_EQ(streamed, c.output.empty() ? c.answer : "") << c.name;
  }
}

TEST(GatewayTurnDriverTest, TheCommandLineAnswersWhenTheRunsApiIsDown) {
  Driver d;
  d.queue_turn({});
  d.runs_api_down();
  // 10,000 characters from the command line are split into 4,096-character chunks: 4,096 + 4,096 +
  // 1,808, with the last marked final.
  d.answer_on_command_line(FakeOstrel::chat_reply(std::string(10000, 'a'), "20250101_000000_aaaaaa"));
  auto out = d.run_turn();
  EXPECT_EQ(out.state, "completed");
  EXPECT_EQ(out.streamed_chunks, 3u);
  const std::string a(4096, 'a');
  EXPECT_THAT(d.bodies(d.turn_path("chunks")),
              ElementsAre(chunk_body(a, 0, false), chunk_body(a, 1, false), chunk_body(std::string(1808, 'a'), 2, true)));
  // The completion is cut to 3,500 characters followed by "...".
  EXPECT_THAT(d.bodies(d.turn_path("complete")), ElementsAre(completion(std::string(3500, 'a') + "...")));
  EXPECT_EQ(d.chat_runs(), 1u);
}

TEST(GatewayTurnDriverTest, ARefusedTurnIsFailed) {
  for (bool completion_fails : {false, true}) {
    Driver d;
    // The install plan provisions ollama, and the turn asks for a different provider, so the
    // driver refuses before any run or chat call.
    std::filesystem::create_directories(d.setup_root / "phase3");
    std::ofstream(d.setup_root / "phase3" / "install-plan.json")
        << R"({"version":1,"draft_fingerprint":1,"generated_at_unix":1,"llm_provider":{"kind":"ollama"}})";
    d.queue_turn({{"modelProvider", "OpenAI"}});
    // On the second pass the completion post fails with 500, so the failure completion goes to the
    // outbox and the outcome reports queued_for_retry.
    if (completion_fails) d.cloud.fail(d.turn_path("complete"), 500, 5, "down");
    auto out = d.run_turn();
    EXPECT_EQ(out.state, "failed");
    EXPECT_EQ(out.streamed_chunks, 0u);
    EXPECT_EQ(out.queued_for_retry, completion_fails);
    const std::string detail =
        "Ostrel chat turn failed: Selected profile provider 'OpenAI' is not provisioned on this Ostrel Agent. "
        "The active device runtime is 'ollama' and cross-provider runtime switching is not supported yet.";
    auto sent = d.bodies(d.turn_path("complete"));
    ASSERT_FALSE(sent.empty());
    EXPECT_THAT(sent[0], StartsWith(R"({"content":"Ostrel could not complete this turn on the device. Ostrel chat turn failed: Selected profile provider)"));
    if (completion_fails) {
      EXPECT_THAT(d.last_error().value_or(""), StartsWith("Gateway turn failure completion queued for retry: "));
      EXPECT_THAT(d.outbox_kinds(), ElementsAre("gateway-turn-complete"));
    } else {
      // With nothing queued, last_error is the failure detail passed through log_detail.
      EXPECT_EQ(d.last_error(), log_detail(detail));
    }
    EXPECT_THAT(d.api->requests(), IsEmpty());
    EXPECT_EQ(d.chat_runs(), 0u);
  }
}

TEST(GatewayTurnDriverTest, AFailedCommandLineRunFailsTheTurnWithItsFiles) {
  Driver d;
  d.queue_turn({});
  d.runs_api_down();
  // The command line writes report.txt into the session folder and then exits with 3. The failure
  // completion still lists the file the run created.
  d.answer_on_command_line("echo report > '" + (d.home / ".yelt_me_data/Sessions/chat-1/report.txt").string() +
                           "'; echo 'model exploded' >&2; exit 3");
  auto out = d.run_turn();
  EXPECT_EQ(out.state, "failed");
  EXPECT_FALSE(out.queued_for_retry);
  auto sent = d.bodies(d.turn_path("complete"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0], StartsWith(R"({"content":"Ostrel could not complete this turn on the device. Ostrel chat turn failed: )"));
  EXPECT_THAT(sent[0], HasSubstr(R"("generatedFiles":[{"path":".yelt_me_data/Sessions/chat-1/report.txt")"));
  EXPECT_THAT(d.last_error().value_or(""), StartsWith("Ostrel chat turn failed: "));
  // A failed run posts no chunks.
  EXPECT_THAT(d.bodies(d.turn_path("chunks")), IsEmpty());
}

// The chunk handler: the first `ok` posts succeed, every later one fails.
void fail_chunks_after(Driver& d, int ok) {
  // A shared count, so every copy of the handler sees the same number of posts.
  auto seen = std::make_shared<int>(0);
  d.cloud.set_handler(d.turn_path("chunks"), [=](const ov::test::RecordedRequest&) {
    return (*seen)++ < ok ? FakeReply{204, "", "application/json", {}, {}, {}}
                          : FakeReply{500, "chunk store down", "text/plain", {}, {}, {}};
  });
}

TEST(GatewayTurnDriverTest, AFailedChunkHoldsBackEverythingAfterIt) {
  struct Case {
    const char* name;
    bool streamed;
  } cases[] = {{"runs API stream", true}, {"command-line answer", false}};
  for (const auto& c : cases) {
    Driver d;
    d.queue_turn({});
    if (c.streamed) {
      d.api->add_run({FakeRunsApi::delta("A"), FakeRunsApi::delta("B"), FakeRunsApi::delta("C"), FakeRunsApi::completed()});
    } else {
      d.runs_api_down();
      // 4,096 a's, 4,096 b's and 100 c's, split into three chunks when all posts succeed.
      d.answer_on_command_line(FakeOstrel::chat_reply(
          std::string(4096, 'a') + std::string(4096, 'b') + std::string(100, 'c'), "20250101_000000_aaaaaa"));
    }
    // The first chunk post succeeds and the second fails.
    fail_chunks_after(d, 1);
    auto out = d.run_turn();
    EXPECT_EQ(out.state, "running") << c.name;
    EXPECT_TRUE(out.queued_for_retry) << c.name;
    // The count differs by path: 4 for the stream of three deltas and a completion, and 1 for the
    // command-line answer, where only the first chunk got through.
    EXPECT_EQ(out.streamed_chunks, c.streamed ? 4u : 1u) << c.name;
    // One failed post, nothing after it, and no completion posted.
    EXPECT_EQ(d.bodies(d.turn_path("chunks")).size(), 2u) << c.name;
    EXPECT_THAT(d.bodies(d.turn_path("complete")), IsEmpty()) << c.name;
    // The outbox holds the rest as one chunk entry, followed by the completion entry.
    EXPECT_THAT(d.outbox_kinds(), ElementsAre("gateway-turn-chunk", "gateway-turn-complete")) << c.name;
    EXPECT_THAT(d.last_error().value_or(""), StartsWith("Gateway turn chunk queued for retry: cloud request to ")) << c.name;

    // The outbox delivers the held chunk, then the completion.
    d.cloud.set_handler(d.turn_path("chunks"), [](const ov::test::RecordedRequest&) {
      return FakeReply{204, "", "application/json", {}, {}, {}};
    });
    d.cloud.clear_log();
    // Their back-off has passed.
    auto outbox = cloud_link::load_cloud_outbox(d.config.outbox_path);
    ASSERT_TRUE(outbox);
    // Emptying the retry schedule makes the flush treat both entries as due.
    outbox->retry.clear();
    ASSERT_TRUE(cloud_link::save_cloud_outbox(d.config.outbox_path, *outbox));
    auto bridge = cloud_link::load_cloud_bridge_state(d.config.bridge_state_path);
    ASSERT_TRUE(bridge);
    // The flush returns how many entries are left, so zero means both went out.
    auto left = cloud_link::flush_cloud_outbox(d.config, *bridge);
    ASSERT_TRUE(left) << left.error().display();
    EXPECT_EQ(*left, 0u);
    auto replayed = d.cloud.requests();
    ASSERT_EQ(replayed.size(), 2u) << c.name;
    EXPECT_EQ(replayed[0].target, d.turn_path("chunks"));
    EXPECT_EQ(replayed[1].target, d.turn_path("complete"));
    // The held chunk joins everything after the last posted one, as index 1 and final: "BC" from
    // the stream, or the b and c text from the command line.
    const std::string held = c.streamed ? chunk_body("BC", 1, true)
                                        : chunk_body(std::string(4096, 'b') + std::string(100, 'c'), 1, true);
    EXPECT_EQ(replayed[0].body, held) << c.name;
  }
}

TEST(GatewayTurnDriverTest, ApprovalIsRelayedAndTheRunGoesOn) {
  Driver d;
  // The approval wait is 300 virtual seconds.
  d.virtual_clock(std::chrono::seconds(300));
  // The answer comes on the third poll, carrying run-1 and a choice with spaces around it.
  d.queue_turn({}, 2, {{"approvalChoice", " yes "}, {"ostrelRunId", "run-1"}});
  d.api->add_run({FakeRunsApi::delta("Hel"), FakeRunsApi::approval_request("Delete the file?", {"yes", "no"}),
                  FakeRunsApi::delta("lo"), FakeRunsApi::completed()});
  auto out = d.run_turn();
  EXPECT_EQ(out.state, "completed");
  EXPECT_EQ(out.streamed_chunks, 3u);
  const std::string poll = R"({"approvalOnly":true,"ostrelRunId":"run-1","turnId":"turn-1"})";
  // One normal claim is made, then three approval polls with keys in byte order.
  EXPECT_THAT(d.bodies(d.claim_path()), ElementsAre("{}", poll, poll, poll));
  ASSERT_EQ(d.api->approvals().size(), 1u);
  // The choice reaches the runs API with its spaces kept.
  EXPECT_EQ(d.api->approvals()[0].body, R"({"choice":" yes "})");
  // Chunk indexes run on across the pause; the approval request itself is not a chunk.
  EXPECT_THAT(d.bodies(d.turn_path("chunks")),
              ElementsAre(chunk_body("Hel", 0, false), chunk_body("lo", 1, false), chunk_body("", 2, true)));
  // A waiting completion with the run id, prompt and choices is posted first, then the real
  // completion once the run goes on.
  EXPECT_THAT(d.bodies(d.turn_path("complete")),
              ElementsAre(R"({"content":"Ostrel is waiting for permission. Run ID: run-1","isFinal":true,)"
                          R"("ostrelRunId":"run-1","approvalPrompt":"Delete the file?","approvalChoices":["yes","no"]})",
                          completion("Hello")));
}

TEST(GatewayTurnDriverTest, ApprovalWithoutAnAnswerOrWithAWrongOne) {
  struct Case {
    const char* name;
    nlohmann::json polled;
    std::string state;
    std::string last_error_start;
  } cases[] = {
      {"no answer in time", nullptr, "pending", ""},
      {"another turn's answer", {{"id", "turn-2"}, {"approvalChoice", "yes"}}, "pending",
       "Gateway turn 'turn-2' returned by the approval poll does not match turn 'turn-1' and run 'run-1'."},
  };
  for (const auto& c : cases) {
    Driver d;
    // The whole approval wait is three virtual seconds.
    d.virtual_clock(std::chrono::seconds(3));
    d.queue_turn({}, 0, c.polled);
    d.api->add_run({FakeRunsApi::delta("so far"), FakeRunsApi::approval_request("ok?", {"yes"})});
    // Either way the turn stays pending with only the waiting completion posted, nothing relayed
    // and no command-line fallback. A poll answered for another turn records the mismatch as
    // last_error, while a plain timeout records none.
    auto out = d.run_turn();
    EXPECT_EQ(out.state, c.state) << c.name;
    EXPECT_FALSE(out.queued_for_retry) << c.name;
    EXPECT_THAT(d.api->approvals(), IsEmpty()) << c.name;
    EXPECT_EQ(d.chat_runs(), 0u) << c.name;
    EXPECT_EQ(d.bodies(d.turn_path("complete")).size(), 1u) << c.name;
    if (c.last_error_start.empty()) {
      EXPECT_EQ(d.last_error(), std::nullopt) << c.name;
    } else {
      EXPECT_EQ(d.last_error(), c.last_error_start) << c.name;
    }
  }
}

TEST(GatewayTurnDriverTest, AClaimCarryingTheChoiceResumesTheWaitingRun) {
  Driver d;
  // The claimed turn already carries run-9 and a choice, so the choice is relayed to that run and
  // no new run is started.
  d.queue_turn({{"ostrelRunId", "run-9"}, {"approvalChoice", "yes"}});
  FakeRunsApi::Run waiting;
  waiting.chunks = {FakeRunsApi::delta("resumed"), FakeRunsApi::completed()};
  d.api->set_run("run-9", waiting);
  auto out = d.run_turn();
  EXPECT_EQ(out.state, "completed");
  EXPECT_THAT(d.api->start_bodies(), IsEmpty());
  ASSERT_EQ(d.api->approvals().size(), 1u);
  EXPECT_EQ(d.api->approvals()[0].run_id, "run-9");
  EXPECT_THAT(d.bodies(d.turn_path("complete")), ElementsAre(completion("resumed")));

  // The waiting run is gone and the fresh run cannot start: the turn stays with the cloud
  // (running, it carried a choice) and the command line is not tried.
  Driver gone;
  gone.queue_turn({{"ostrelRunId", "run-9"}, {"approvalChoice", "yes"}});
  gone.api->queue_start_reply(FakeReply{503, "busy", "text/plain", {}, {}, {}});
  auto out2 = gone.run_turn();
  EXPECT_EQ(out2.state, "running");
  EXPECT_THAT(gone.api->approvals(), IsEmpty());
  EXPECT_EQ(gone.chat_runs(), 0u);
  // last_error quotes the start failure's status and body.
  EXPECT_THAT(gone.last_error().value_or(""), HasSubstr("failed: HTTP 503: busy"));
}

TEST(GatewayTurnDriverTest, ErrorsOfTheCallItself) {
  // A claim reply that is not a turn: the call's error, nothing run.
  Driver bad_claim;
  bad_claim.cloud.set_reply(bad_claim.claim_path(), FakeReply{200, "{\"turn\":", "application/json", {}, {}, {}});
  auto out = bad_claim.run();
  EXPECT_FALSE(out);
  EXPECT_THAT(bad_claim.api->requests(), IsEmpty());
  EXPECT_EQ(bad_claim.chat_runs(), 0u);

  // A completion that can be neither posted nor queued: the call's error, the turn not
  // reported as sent, and the bridge state left as it was.
  Driver no_outbox;
  no_outbox.queue_turn({});
  no_outbox.api->add_run({FakeRunsApi::delta("Hi"), FakeRunsApi::completed()});
  no_outbox.cloud.fail(no_outbox.turn_path("complete"), 500, 5, "down");
  // A regular file sits where the outbox folder should be, so the failed completion cannot be
  // queued either.
  std::ofstream(no_outbox.temp.path() / "blocker") << "a file";
  no_outbox.config.outbox_path = no_outbox.temp.path() / "blocker" / "outbox.json";
  auto failed = no_outbox.run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(no_outbox.last_error(), std::nullopt);
}

}  // namespace
}  // namespace ov::gateway

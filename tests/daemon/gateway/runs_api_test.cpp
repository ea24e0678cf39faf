/*
 * Tests the gateway's use of the agent runtime's runs API: how it reads server-sent event lines,
 * how it builds the run request body, and whole runs driven through GatewayRunFixture against a
 * fake runs server and a fake cloud. Each run test starts or resumes a run and lets its deltas
 * stream to the cloud as numbered chunks. It then checks the answer text, the chunks posted, the
 * requests the fake server saw, and the approval and held-chunk state the call leaves behind.
 * Failure cases check the exact error text and that no subscription follows a bad start. Cases
 * that loop build a fresh fixture each time, so no state carries over between them.
 */
#include "daemon/gateway/runs_api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "common/text.hpp"
#include "support/gateway_run_fixture.hpp"
#include "support/log_capture.hpp"

namespace ov::gateway {
namespace {

using ov::test::chunk_body;
using ov::test::FakeReply;
using ov::test::FakeRunsApi;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A line counts only if it begins exactly with lowercase "data: " and the rest, once trimmed,
// parses as a JSON object. The name is the "event" member when that member is a string and empty
// otherwise, as the {"event":7} and {} rows show.
TEST(RunEventLineTest, OnlyDataLinesHoldingAJsonObjectAreEvents) {
  struct Case {
    std::string line;
    std::optional<std::string> event;  // the event name when the line is an event
  } cases[] = {
      {R"(data: {"event":"message.delta","delta":"x"})", "message.delta"},
      {"data: \t {\"event\":\"run.completed\"}  ", "run.completed"},
      {R"(data: {"event":7})", ""},
      {R"(data: {})", ""},
      {R"(data:{"event":"message.delta"})", std::nullopt},  // no space after the colon
      {"data: [DONE]", std::nullopt},
      {"data: {not json", std::nullopt},
      {"data: ", std::nullopt},
      {"event: message.delta", std::nullopt},
      {": keep-alive", std::nullopt},
      {"", std::nullopt},
      {R"( data: {"event":"x"})", std::nullopt},
      {R"(DATA: {"event":"x"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_run_event_line(c.line);
    // Presence is compared first, so *c.event is read only when both sides hold a value.
    ASSERT_EQ(parsed.has_value(), c.event.has_value()) << c.line;
    if (parsed) {
      EXPECT_EQ(run_event_name(*parsed), *c.event) << c.line;
    }
  }
}

// The dumped keys come out in byte order. The session is trimmed (" chat-1 " becomes "chat-1") and
// dropped when blank, while a non-blank model is sent as given (" gpt " stays). History is left
// out on a resume, when it is empty, or when the turn's agent session matches the run session
// after trimming.
TEST(RunBodyTest, KeysInByteOrderWithTheirConditions) {
  cloud_messages::CloudGatewayTurn turn;
  turn.conversation_history = std::vector<json::Value>{json::Value(nlohmann::json{{"role", "user"}, {"content", "a"}})};
  const std::string history = R"("conversation_history":[{"content":"a","role":"user"}],)";
  // Copies the shared turn with only its agent session id replaced.
  auto with_session = [&](std::optional<std::string> ostrel_session) {
    cloud_messages::CloudGatewayTurn t = turn;
    t.ostrel_session_id = std::move(ostrel_session);
    return t;
  };
  struct Case {
    const char* name;
    std::string session;
    std::optional<std::string> model;
    cloud_messages::CloudGatewayTurn turn;
    bool resume;
    std::string body;
  } cases[] = {
      {"everything", " chat-1 ", " gpt ", turn, false,
       "{" + history + R"("input":"hi","model":" gpt ","session_id":"chat-1","timeout":180})"},
      {"blank model and session left out", "  ", std::string("\t"), turn, false,
       "{" + history + R"("input":"hi","timeout":180})"},
      {"a resume sends no history", "chat-1", std::nullopt, turn, true,
       R"({"input":"hi","session_id":"chat-1","timeout":180})"},
      {"same agent session after trimming", "chat-1 ", std::nullopt, with_session(" chat-1"), false,
       R"({"input":"hi","session_id":"chat-1","timeout":180})"},
      {"another agent session", "chat-1", std::nullopt, with_session("other"), false,
       "{" + history + R"("input":"hi","session_id":"chat-1","timeout":180})"},
      {"empty history", "", std::nullopt, [] {
         // An empty history vector is present but emits no key, the same as no history.
         cloud_messages::CloudGatewayTurn t;
         t.conversation_history = std::vector<json::Value>{};
         return t;
       }(), false, R"({"input":"hi","timeout":180})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_ostrel_run_body("hi", c.session, c.model, c.turn, c.resume).dump(), c.body) << c.name;
  }
}

// The keep-alive comment and the tool.started event post nothing. Because deltas already supplied
// the text, the completion's own output "ignored" is not added. Two delta chunks plus an empty
// final chunk give streamed_chunks 3.
TEST(RunsApiRunTest, EachDeltaIsAChunkAndTheCompletionClosesTheAnswer) {
  ov::test::GatewayRunFixture f;
  f.api.add_run({FakeRunsApi::delta("Hel"), ": keep-alive\n", FakeRunsApi::delta("lo"),
                 FakeRunsApi::event(R"({"event":"tool.started"})"), FakeRunsApi::completed("ignored")});
  auto out = f.run();
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->response_text, "Hello");
  EXPECT_FALSE(out->pending_approval_run_id);
  EXPECT_EQ(f.streamed_chunks, 3u);
  EXPECT_FALSE(f.approval_flow_active);
  EXPECT_FALSE(f.held);
  EXPECT_THAT(f.posted_chunks(), ElementsAre(chunk_body("Hel", 0, false), chunk_body("lo", 1, false),
                                             chunk_body("", 2, true)));
  EXPECT_THAT(f.api.start_bodies(), ElementsAre(R"({"input":"hi","session_id":"chat-1","timeout":180})"));
  // The base's trailing "/" is not doubled, the key and header order are the runtime's.
  EXPECT_THAT(f.api.rejections(), IsEmpty());
  // The first request starts the run and the second subscribes to the events of the run id that
  // the start returned.
  EXPECT_EQ(f.api.requests().at(0).target, "/v1/runs");
  EXPECT_EQ(f.api.requests().at(1).target, "/v1/runs/run-1/events");
}

// When no deltas arrive, the completion's output becomes the answer. A stream that closes without
// a completion still succeeds and gets a final chunk. Empty deltas and malformed, wrongly cased or
// non-string lines post nothing. A failure with no error member uses a default text. Invalid UTF-8
// fails the call before any final chunk is posted.
TEST(RunsApiRunTest, WhatEndsTheStream) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string answer_or_error;
    bool ok;
    std::vector<std::string> posted;
  } cases[] = {
      {"only a completion with output", {FakeRunsApi::completed("Hi")}, "Hi", true, {chunk_body("", 0, true)}},
      {"stream closes without completion",
       {FakeRunsApi::delta("part"), "data: {\"event\":\"message.delta\",\"delta\":\"\"}\n"},
       "part",
       true,
       {chunk_body("part", 0, false), chunk_body("", 1, true)}},
      {"skipped lines",
       {"data:{\"event\":\"message.delta\",\"delta\":\"x\"}\n", "data: [DONE]\n", "data: {\"event\":\n",
        "data: {\"event\":\"message.delta\",\"delta\":5}\n", "data: {\"event\":\"MESSAGE.DELTA\",\"delta\":\"y\"}\n",
        FakeRunsApi::completed()},
       "",
       true,
       {chunk_body("", 0, true)}},
      {"run failed without error member",
       {FakeRunsApi::delta("a"), FakeRunsApi::event(R"({"event":"run.failed"})")},
       "Ostrel API run failed: Ostrel run failed",
       false,
       {chunk_body("a", 0, false), chunk_body("", 1, true)}},
      {"run failed with an empty error",
       {FakeRunsApi::failed("")},
       "Ostrel API run failed: ",
       false,
       {chunk_body("", 0, true)}},
      {"invalid UTF-8 on a line",
       {FakeRunsApi::delta("a"), "data: {\"event\":\"message.delta\",\"delta\":\"\xff\"}\n"},
       "Failed to read SSE stream: stream did not contain valid UTF-8",
       false,
       {chunk_body("a", 0, false)}},
  };
  for (const auto& c : cases) {
    ov::test::GatewayRunFixture f;
    f.api.add_run(c.chunks);
    auto out = f.run();
    ASSERT_EQ(static_cast<bool>(out), c.ok) << c.name;
    // On success the answer is compared; on failure the displayed error is compared.
    EXPECT_EQ(c.ok ? out->response_text : out.error().display(), c.answer_or_error) << c.name;
    EXPECT_EQ(f.posted_chunks(), c.posted) << c.name;
    EXPECT_FALSE(f.approval_flow_active) << c.name;
  }
}

// The stream stalls for 5 s after its first delta while the bound is 0.5 s, so the read times out.
// The chunk already posted stays, and no final chunk follows.
TEST(RunsApiRunTest, AStalledStreamFailsAtTheBound) {
  ov::test::GatewayRunFixture f;
  FakeRunsApi::Run stalled;
  stalled.chunks = {FakeRunsApi::delta("a")};
  stalled.stall_at_end = std::chrono::seconds(5);
  f.api.add_run(stalled);
  f.seams.request_bound = std::chrono::milliseconds(500);
  auto out = f.run();
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().display(), ::testing::StartsWith("Failed to read SSE stream: "));
  EXPECT_THAT(out.error().display(), HasSubstr("timed out"));
  EXPECT_THAT(f.posted_chunks(), ElementsAre(chunk_body("a", 0, false)));
}

// A 200-byte error body is cut to 160 characters plus "...". The other replies fail while parsing,
// or on a missing or non-string run_id. None of the cases goes on to subscribe.
TEST(RunsApiRunTest, StartAndSubscribeFailures) {
  const std::string start_url_tail = "/v1/runs failed: ";
  struct Case {
    const char* name;
    std::optional<FakeReply> start_reply;
    std::string error_start;
  } cases[] = {
      {"error status", FakeReply{500, std::string(200, 'e'), "text/plain", {}, {}, {}},
       "HTTP 500: " + std::string(160, 'e') + "..."},
      {"not JSON", FakeReply{200, "run-7", "text/plain", {}, {}, {}}, ""},
      {"no run_id", FakeReply{200, R"({"id":"run-7"})", "application/json", {}, {}, {}}, ""},
      {"run_id not a string", FakeReply{200, R"({"run_id":7})", "application/json", {}, {}, {}}, ""},
  };
  for (const auto& c : cases) {
    ov::test::GatewayRunFixture f;
    f.api.queue_start_reply(*c.start_reply);
    auto out = f.run();
    ASSERT_FALSE(out) << c.name;
    const std::string text = out.error().display();
    // Cases with an expected tail get an exact match on the full POST URL; the rest are told apart
    // by name.
    if (!c.error_start.empty()) {
      EXPECT_EQ(text, "Ostrel API server POST to " + f.api.base_url() + start_url_tail + c.error_start) << c.name;
    } else if (std::string(c.name) == "not JSON") {
      EXPECT_THAT(text, ::testing::StartsWith("Failed to parse Ostrel run response: ")) << c.name;
    } else {
      EXPECT_EQ(text, "Ostrel run response missing run_id") << c.name;
    }
    EXPECT_THAT(f.api.subscriptions(), IsEmpty()) << c.name;
  }

  // A run id that would name another path of the runtime once its dot segments resolve.
  for (const char* id : {"..", "."}) {
    ov::test::GatewayRunFixture f;
    f.api.queue_start_reply(FakeReply{200, nlohmann::json{{"run_id", id}}.dump(), "application/json", {}, {}, {}});
    auto out = f.run();
    ASSERT_FALSE(out) << id;
    EXPECT_EQ(out.error().display(), std::string("Ostrel run id '") + id + "' cannot name a run.");
    EXPECT_THAT(f.api.subscriptions(), IsEmpty()) << id;
    EXPECT_THAT(f.api.rejections(), IsEmpty()) << id;
  }

  // A run that cannot be subscribed to is not started twice.
  ov::test::GatewayRunFixture f;
  FakeRunsApi::Run gone;
  gone.events_status = 404;
  gone.events_body = "run not found";
  f.api.add_run(gone);
  // Resuming "old-run" falls back to starting run-1. The 404 on run-1's subscription then ends the
  // call with that error, and no second start follows.
  auto out = f.run("old-run", std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(),
            "Ostrel API server SSE GET to " + f.api.base_url() + "/v1/runs/run-1/events failed: HTTP 404: run not found");
  EXPECT_EQ(f.api.start_bodies().size(), 1u);
  EXPECT_FALSE(f.approval_flow_active);
}

TEST(RunsApiRunTest, TheKeyGoesOnlyIntoTheHeader) {
  ov::test::GatewayRunFixture f;
  FakeRunsApi other("another-key");
  // The fake server "other" expects its own key, so this call sends the fixture's key to it and
  // gets HTTP 401.
  auto out = run_ostrel_chat_via_api_runs(other.base_url(), f.api.key(), "hi", "", std::nullopt, f.turn, std::nullopt,
                                          std::nullopt, f.config, *f.bridge.device_id, f.bridge, f.streamed_chunks,
                                          f.approval_flow_active, f.held);
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().display(), HasSubstr("failed: HTTP 401"));
  // The error text carries the status but not the key, which travels only as a Bearer
  // Authorization header.
  EXPECT_THAT(out.error().display(), ::testing::Not(HasSubstr(f.api.key())));
  EXPECT_EQ(other.requests().at(0).header("Authorization"), "Bearer MoonSaltKite482%");
}

// On a resume the call subscribes to the run's events first and then posts the choice untrimmed to
// its approval endpoint. No new run is started. The "/" in the id is percent-encoded as %2F in
// both paths.
TEST(RunsApiRunTest, AResumePostsTheCachedChoiceToTheResumedRunBeforeReading) {
  ov::test::GatewayRunFixture f;
  f.turn.conversation_history = std::vector<json::Value>{json::Value(nlohmann::json("earlier"))};
  FakeRunsApi::Run waiting;
  waiting.chunks = {FakeRunsApi::delta("done"), FakeRunsApi::completed()};
  f.api.set_run("run/42", waiting);
  auto out = f.run("run/42", std::string(" yes "));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->response_text, "done");
  EXPECT_TRUE(f.approval_flow_active);
  EXPECT_THAT(f.api.start_bodies(), IsEmpty());
  ASSERT_EQ(f.api.approvals().size(), 1u);
  EXPECT_EQ(f.api.approvals()[0].run_id, "run/42");
  EXPECT_EQ(f.api.approvals()[0].body, R"({"choice":" yes "})");
  EXPECT_EQ(f.api.requests().at(0).target, "/v1/runs/run%2F42/events");
  EXPECT_EQ(f.api.requests().at(1).target, "/v1/runs/run%2F42/approval");
}

TEST(RunsApiRunTest, AFreshRunGetsNoCachedChoice) {
  // The resumed run is gone: one fresh run with the same body (no history: it was built
  // for a resume), and the choice is not given to it.
  ov::test::GatewayRunFixture f;
  f.turn.conversation_history = std::vector<json::Value>{json::Value(nlohmann::json("earlier"))};
  f.api.add_run({FakeRunsApi::delta("fresh"), FakeRunsApi::completed()});
  // "run-gone" is unknown to the fake server, so a fresh run-1 is started with the resume body,
  // which carries no history. The choice is not posted to it, yet approval_flow_active is still
  // set.
  auto out = f.run("run-gone", std::string("yes"));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->response_text, "fresh");
  EXPECT_THAT(f.api.start_bodies(), ElementsAre(R"({"input":"hi","session_id":"chat-1","timeout":180})"));
  EXPECT_THAT(f.api.subscriptions(), ElementsAre("run-1"));
  EXPECT_THAT(f.api.approvals(), IsEmpty());
  EXPECT_TRUE(f.approval_flow_active);

  // A choice without a run id starts a run and does not answer it either.
  ov::test::GatewayRunFixture g;
  g.api.add_run({FakeRunsApi::completed("ok")});
  auto started = g.run(std::nullopt, std::string("yes"));
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(g.api.start_bodies().size(), 1u);
  EXPECT_THAT(g.api.approvals(), IsEmpty());
}

// The first chunk post succeeds and every later one returns 500. After "B" fails, no further post
// is attempted; "C" and the completion join it as the held chunk "BC" at sequence 1, marked final.
// That makes 2 cloud calls but 4 streamed chunks.
TEST(RunsApiRunTest, AFailedChunkIsHeldAndLaterChunksJoinIt) {
  ov::test::GatewayRunFixture f;
  f.api.add_run({FakeRunsApi::delta("A"), FakeRunsApi::delta("B"), FakeRunsApi::delta("C"), FakeRunsApi::completed()});
  auto seen = std::make_shared<int>(0);
  // The counter lives in a shared_ptr so that every copy of the handler increments the same value.
  f.cloud.set_handler(f.turn_path("chunks"), [seen](const ov::test::RecordedRequest&) {
    return ++*seen == 1 ? FakeReply{204, "", "application/json", {}, {}, {}}
                        : FakeReply{500, "down", "text/plain", {}, {}, {}};
  });
  auto out = f.run();
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->response_text, "ABC");
  // "A" was posted; "B" failed once and nothing more was posted after it.
  EXPECT_THAT(f.posted_chunks(), ElementsAre(chunk_body("A", 0, false)));
  EXPECT_EQ(f.cloud.count(f.turn_path("chunks")), 2u);
  ASSERT_TRUE(f.held);
  EXPECT_EQ(f.held->request, (cloud_messages::StreamGatewayTurnChunkRequest{"BC", 1, true}));
  EXPECT_THAT(f.held->post_error, HasSubstr("returned HTTP 500: down"));
  EXPECT_EQ(f.streamed_chunks, 4u);
  // Nothing is queued by the run itself.
  EXPECT_FALSE(std::filesystem::exists(f.config.outbox_path));
}

// After a refused chunk, an endless stream must not pile up in the held chunk: it keeps the
// text up to its size limit, never half a character, and the run goes on to the end.
TEST(RunsApiRunTest, AHeldChunkKeepsTextOnlyUpToItsLimit) {
  // Three-byte characters: the limit (a power of two) falls inside one.
  std::string wide;
  // 100000 three-byte characters make 300000 bytes. limit_cut takes four copies cut down to the
  // largest multiple of 3 within kHeldTurnChunkMaxBytes, so the cut never splits a character.
  for (int i = 0; i < 100000; ++i) wide += "\u65e5";
  const std::string limit_cut = (wide + wide + wide + wide).substr(0, kHeldTurnChunkMaxBytes / 3 * 3);
  struct Case {
    const char* name;
    std::vector<std::string> deltas;  // the first one's post is refused
    std::string held;
  } cases[] = {
      {"a short answer is held whole", {"B", "C"}, "BC"},
      {"many deltas reach the limit", std::vector<std::string>(40, wide), limit_cut},
      {"one delta longer than the limit", {wide + wide + wide + wide, "tail"}, limit_cut},
  };
  for (const auto& c : cases) {
    ov::test::LogCapture logs;
    ov::test::GatewayRunFixture f;
    std::vector<std::string> stream;
    for (const auto& delta : c.deltas) stream.push_back(FakeRunsApi::delta(delta));
    stream.push_back(FakeRunsApi::completed());
    f.api.add_run(stream);
    // Every chunk post fails, so the first delta's chunk is held at sequence 0 and all later text
    // goes into it.
    f.cloud.fail(f.turn_path("chunks"), 500);
    auto out = f.run();
    ASSERT_TRUE(out) << c.name << ": " << out.error().display();
    ASSERT_TRUE(f.held) << c.name;
    EXPECT_EQ(f.held->request.sequence, 0) << c.name;
    EXPECT_TRUE(f.held->request.is_final) << c.name;
    // Sizes are compared first, so a mismatch reports lengths instead of printing megabytes of
    // text.
    EXPECT_EQ(f.held->request.content.size(), c.held.size()) << c.name;
    EXPECT_TRUE(f.held->request.content == c.held) << c.name;
    // streamed_chunks counts each delta plus the completion, even though every post failed.
    EXPECT_EQ(f.streamed_chunks, c.deltas.size() + 1) << c.name;
    // The answer is still counted whole.
    std::size_t chars = 0;
    for (const auto& delta : c.deltas) chars += utf8_char_count(delta);
    EXPECT_EQ(out->response_chars, chars) << c.name;
    // The "full" log line is expected exactly when the held text stopped at limit_cut.
    const bool cut = c.held.size() == limit_cut.size();
    EXPECT_EQ(logs.find("Held gateway turn chunk is full").empty(), !cut) << c.name;
  }
}

// Each delta is 4096 two-byte characters, 8 KiB. The answer text keeps only the first 3501
// characters, but response_chars and the completion log count all 64 × 4096 = 262144. The cloud
// still receives every delta whole, followed by a final empty chunk at sequence 64.
TEST(RunsApiRunTest, ALongAnswerIsCountedWholeButKeptOnlyAsFarAsTheCompletionNeeds) {
  ov::test::LogCapture logs;
  ov::test::GatewayRunFixture f;
  // 64 deltas of 8 KiB, two-byte characters: 262,144 characters in all.
  std::string delta;
  for (int i = 0; i < 4096; ++i) delta += "\u00e9";
  std::vector<std::string> stream(64, FakeRunsApi::delta(delta));
  stream.push_back(FakeRunsApi::completed("ignored"));
  f.api.add_run(stream);
  auto out = f.run();
  ASSERT_TRUE(out) << out.error().display();
  std::string kept;
  // Counting i from 0 to 3500 inclusive builds 3501 characters.
  for (int i = 0; i <= 3500; ++i) kept += "\u00e9";
  EXPECT_EQ(out->response_text, kept);
  EXPECT_EQ(out->response_chars, 64u * 4096u);
  EXPECT_THAT(logs.find("Ostrel API run completed"), HasSubstr("response_chars=262144"));
  // Every delta still went to the cloud, whole, as its own chunk.
  const std::vector<std::string> chunks = f.posted_chunks();
  ASSERT_EQ(chunks.size(), 65u);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(chunks[i], chunk_body(delta, static_cast<int>(i), false));
  EXPECT_EQ(chunks[64], chunk_body("", 64, true));
}

// 10u << 20 adds 10 MiB of 'e'. The log line redacts the key-like text and cuts long text with
// truncate_text(…, 100), while the returned error keeps the runtime's text whole.
TEST(RunsApiRunTest, AFailureTextIsLoggedRedactedAndCut) {
  const std::string long_error = "the runtime said: " + std::string(10u << 20, 'e');
  struct Case {
    const char* name;
    std::string error;
    std::string logged;
  } cases[] = {
      {"a key-like secret", "provider refused OPENAI_API_KEY=sk-proj-abc123def456", "<redacted>"},
      {"ten MiB of text", long_error, truncate_text(long_error, 100)},
      {"a short plain text", "model not found", "model not found"},
  };
  for (const auto& c : cases) {
    ov::test::LogCapture logs;
    ov::test::GatewayRunFixture f;
    f.api.add_run({FakeRunsApi::delta("a"), FakeRunsApi::failed(c.error)});
    auto out = f.run();
    ASSERT_FALSE(out) << c.name;
    // The error the call returns is the runtime's text, whole.
    EXPECT_EQ(out.error().display(), "Ostrel API run failed: " + c.error) << c.name;
    const std::string line = logs.find("Ostrel API run failed");
    EXPECT_EQ(line, "WARN ov_daemon: Ostrel API run failed turn_id=turn-1 ostrel_run_id=run-1 error=" + c.logged)
        << c.name;
    EXPECT_THAT(f.posted_chunks(), ElementsAre(chunk_body("a", 0, false), chunk_body("", 1, true))) << c.name;
  }
}

}  // namespace
}  // namespace ov::gateway

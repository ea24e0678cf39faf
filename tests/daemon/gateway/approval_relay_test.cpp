/*
 * Tests the approval relay. When a run's event stream carries an approval request, the relay posts
 * a turn completion with the prompt and choices. It then polls claim-next with an approval-only
 * body until a choice arrives, forwards that choice to the live run, and goes on reading the
 * stream. VirtualClock replaces the now and sleep seams, so poll spacing and the approval wait are
 * checked without real time passing. script_polls scripts how many polls come back empty before
 * the turn is handed out.
 */
#include "daemon/gateway/approval_relay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "support/gateway_run_fixture.hpp"

namespace ov::gateway {
namespace {

using ov::test::chunk_body;
using ov::test::claimed_turn_reply;
using ov::test::FakeReply;
using ov::test::FakeRunsApi;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every poll sends this same body, naming the fixture's run and turn ids.
constexpr const char* kPollBody = R"({"approvalOnly":true,"ostrelRunId":"run-1","turnId":"turn-1"})";

// A monotonic clock that moves only when the relay sleeps.
struct VirtualClock {
  // Starts at the zero time point, and only sleep advances it, so elapsed time always equals the
  // sum of recorded sleeps.
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::milliseconds> sleeps;
  // The seams capture this, so the clock must be installed before f.run() and must outlive the
  // run.
  void install(RunsApiSeams& seams) {
    seams.now = [this] { return now; };
    seams.sleep = [this](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      now += d;
    };
  }
};

// The cloud answers the first `empty_polls` polls with 204, then hands out `turn`.
void script_polls(ov::test::GatewayRunFixture& f, int empty_polls, nlohmann::json turn) {
  // The handler is copied by value, so the count lives in a shared_ptr that every copy and call
  // shares. Calls 0 to empty_polls-1 get 204 with an empty body, and every later call gets the
  // turn.
  auto seen = std::make_shared<int>(0);
  f.cloud.set_handler(f.cloud.device_path("/gateway-turns/claim-next"), [=](const ov::test::RecordedRequest&) {
    if ((*seen)++ < empty_polls) return FakeReply{204, "", "application/json", {}, {}, {}};
    return claimed_turn_reply(turn);
  });
}

// An absent or non-string reason gives the default prompt, while an empty string reason is kept as
// "". approvalChoices appears only when choices is an array, with non-string entries dropped:
// ["once",2,null,"always"] becomes ["once","always"], and "yes" adds no key.
TEST(ApprovalCompletionTest, PromptAndChoicesFromTheEvent) {
  struct Case {
    const char* event;
    std::string body;
  } cases[] = {
      {R"({"event":"approval.request"})",
       R"({"content":"Ostrel is waiting for permission. Run ID: r1","isFinal":true,"ostrelRunId":"r1",)"
       R"("approvalPrompt":"Ostrel needs your permission to proceed"})"},
      {R"({"event":"approval.request","reason":7,"choices":"yes"})",
       R"({"content":"Ostrel is waiting for permission. Run ID: r1","isFinal":true,"ostrelRunId":"r1",)"
       R"("approvalPrompt":"Ostrel needs your permission to proceed"})"},
      {R"({"event":"approval.request","reason":"","choices":["once",2,null,"always"]})",
       R"({"content":"Ostrel is waiting for permission. Run ID: r1","isFinal":true,"ostrelRunId":"r1",)"
       R"("approvalPrompt":"","approvalChoices":["once","always"]})"},
  };
  for (const auto& c : cases) {
    // Events are parsed from stream lines carrying the "data: " prefix.
    auto event = parse_run_event_line(std::string("data: ") + c.event);
    ASSERT_TRUE(event) << c.event;
    EXPECT_EQ(cloud_messages::write_compact(build_approval_completion(*event, "r1")), c.body) << c.event;
  }
}

TEST(ApprovalRelayTest, TheUsersChoiceReachesTheLiveRunAndTheStreamGoesOn) {
  ov::test::GatewayRunFixture f;
  VirtualClock clock;
  clock.install(f.seams);
  f.api.add_run({FakeRunsApi::delta("a"), FakeRunsApi::approval_request("Run rm?", {"yes", "no"}),
                 FakeRunsApi::delta("b"), FakeRunsApi::completed()});
  // Two empty polls, then the choice " yes ", which is forwarded with its spaces kept (see the
  // approval body below).
  script_polls(f, 2, {{"approvalChoice", " yes "}, {"ostrelRunId", "run-1"}});
  auto out = f.run();
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->response_text, "ab");
  EXPECT_TRUE(f.approval_flow_active);
  EXPECT_THAT(f.bodies(f.turn_path("complete")),
              ElementsAre(R"({"content":"Ostrel is waiting for permission. Run ID: run-1","isFinal":true,)"
                          R"("ostrelRunId":"run-1","approvalPrompt":"Run rm?","approvalChoices":["yes","no"]})"));
  EXPECT_THAT(f.bodies(f.cloud.device_path("/gateway-turns/claim-next")), ElementsAre(kPollBody, kPollBody, kPollBody));
  // The first poll at once; a pause only after each empty poll.
  EXPECT_THAT(clock.sleeps, ElementsAre(std::chrono::milliseconds(750), std::chrono::milliseconds(750)));
  ASSERT_EQ(f.api.approvals().size(), 1u);
  EXPECT_EQ(f.api.approvals()[0].body, R"({"choice":" yes "})");
  // The numbering goes on after the approval.
  EXPECT_THAT(f.posted_chunks(), ElementsAre(chunk_body("a", 0, false), chunk_body("b", 1, false),
                                             chunk_body("", 2, true)));
}

TEST(ApprovalRelayTest, EveryApprovalOfAStreamIsRelayed) {
  ov::test::GatewayRunFixture f;
  VirtualClock clock;
  clock.install(f.seams);
  f.api.add_run({FakeRunsApi::approval_request("first?", {"ok"}), FakeRunsApi::approval_request("second?", {"ok"}),
                 FakeRunsApi::completed("done")});
  // With no empty polls each approval is answered on its first poll, so the two requests give two
  // completions and two approvals.
  script_polls(f, 0, {{"approvalChoice", "ok"}});
  auto out = f.run();
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->response_text, "done");
  EXPECT_EQ(f.bodies(f.turn_path("complete")).size(), 2u);
  EXPECT_EQ(f.api.approvals().size(), 2u);
}

TEST(ApprovalRelayTest, NoChoiceWithinTheWaitLeavesTheRunPending) {
  ov::test::GatewayRunFixture f;
  VirtualClock clock;
  clock.install(f.seams);
  f.seams.approval_wait = std::chrono::seconds(2);
  f.api.add_run({FakeRunsApi::delta("so far"), FakeRunsApi::approval_request("ok?", {}), FakeRunsApi::delta("never")});
  // 1000 empty polls means no choice ever arrives within the two-second wait.
  script_polls(f, 1000, {});
  auto out = f.run();
  ASSERT_TRUE(out) << out.error().display();
  // The "never" delta after the approval is not read; the run is reported as pending under its run
  // id instead.
  EXPECT_EQ(out->response_text, "so far");
  EXPECT_EQ(out->pending_approval_run_id, "run-1");
  // Polls at 0, 0.75 and 1.5 s; at 2.25 s the wait is over.
  EXPECT_EQ(f.cloud.count(f.cloud.device_path("/gateway-turns/claim-next")), 3u);
  // Only the chunk from before the approval is posted, with no final chunk.
  EXPECT_THAT(f.posted_chunks(), ElementsAre(chunk_body("so far", 0, false)));
  EXPECT_EQ(f.bodies(f.turn_path("complete")).size(), 1u);
  EXPECT_THAT(f.api.approvals(), IsEmpty());
}

TEST(ApprovalRelayTest, ARelayThatCannotFinishIsAnErrorInTheApprovalFlow) {
  struct Case {
    const char* name;
    nlohmann::json polled;  // null: the completion post fails instead
    std::string error;
  } cases[] = {
      {"completion refused", nullptr, "returned HTTP 500: down"},
      {"blank choice", {{"approvalChoice", "  "}}, "Gateway turn 'turn-1' resumed without an approval choice."},
      {"no choice", nlohmann::json::object(), "Gateway turn 'turn-1' resumed without an approval choice."},
      {"another turn", {{"id", "turn-9"}, {"approvalChoice", "yes"}},
       "Gateway turn 'turn-9' returned by the approval poll does not match turn 'turn-1' and run 'run-1'."},
      {"another run", {{"ostrelRunId", "run-0"}, {"approvalChoice", "yes"}},
       "Gateway turn 'turn-1' returned by the approval poll does not match turn 'turn-1' and run 'run-1'."},
  };
  for (const auto& c : cases) {
    // A fresh fixture and clock per case, so cloud scripts and recorded requests from one case
    // cannot reach the next.
    ov::test::GatewayRunFixture f;
    VirtualClock clock;
    clock.install(f.seams);
    f.api.add_run({FakeRunsApi::approval_request("ok?", {"yes"}), FakeRunsApi::completed()});
    // A null poll reply marks the case where the completion post itself gets HTTP 500, before any
    // poll is made.
    if (c.polled.is_null()) {
      f.cloud.fail(f.turn_path("complete"), 500, 1, "down");
    } else {
      script_polls(f, 0, c.polled);
    }
    auto out = f.run();
    ASSERT_FALSE(out) << c.name;
    // In every case the run fails, the flow stays marked active, nothing reaches the run as an
    // approval, and no outbox file is written.
    EXPECT_THAT(out.error().display(), ::testing::HasSubstr(c.error)) << c.name;
    EXPECT_TRUE(f.approval_flow_active) << c.name;
    EXPECT_THAT(f.api.approvals(), IsEmpty()) << c.name;
    // The approval completion is never queued.
    EXPECT_FALSE(std::filesystem::exists(f.config.outbox_path)) << c.name;
  }
}

}  // namespace
}  // namespace ov::gateway

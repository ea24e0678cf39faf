/*
 * Checks the two device-scoped cloud calls of the gateway turn loop, claiming the next turn and
 * linking a cloud chat to a local session, against a fake cloud that records each request body and
 * the result of its signature check. The Cloud helper accepts credential cred-1 and builds a sync
 * config on a temp folder, so each test starts with a fresh fake. The tests pin exact request
 * bytes and key order, how status codes and bodies become results or errors, and percent-encoding
 * of ids in the path.
 */
#include "daemon/gateway/turn_cloud_calls.hpp"

#include <gtest/gtest.h>

#include "support/cloud_fixture.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace ov::gateway {
namespace {

using cloud_messages::ClaimGatewayTurnRequest;

struct Cloud {
  ov::test::TempDir temp;
  ov::test::FakeCloud cloud;
  // Members initialize in declaration order, so temp and cloud already exist when this initializer
  // runs.
  CloudSyncConfig config = ov::test::fake_cloud_config(cloud, temp.path());
  Cloud() { cloud.accept_credential("cred-1"); }
  std::string claim_path() const { return cloud.device_path("/gateway-turns/claim-next"); }
};

// A full claim reply: a turn object plus operationId, enough for the decoder to fill the turn id,
// the provider and the operation id.
constexpr char kTurnReply[] =
    R"({"turn":{"id":"turn-1","sessionId":"chat-1","deviceId":"device-1","state":"queued","content":"hi",)"
    R"("createdAtIso":"a","updatedAtIso":"b","modelProvider":"ollama"},"operationId":"op-9"})";

TEST(TurnCloudCallsTest, AClaimWithoutARequestSendsExactlyAnEmptyObject) {
  Cloud c;
  auto none = claim_next_gateway_turn(c.config, c.cloud.device_id(), "cred-1", std::nullopt);
  ASSERT_TRUE(none) << none.error().message;
  // Success with an empty optional means no turn was claimed.
  EXPECT_FALSE(none->has_value());
  const auto sent = c.cloud.requests_to(c.claim_path());
  ASSERT_EQ(sent.size(), 1u);
  // With no request the body is exactly the two bytes "{}", not an empty body or null. An empty
  // rejection means the fake accepted the signature.
  EXPECT_EQ(sent[0].body, "{}");
  EXPECT_EQ(sent[0].rejection, "");  // signed over the hash of those two bytes
}

TEST(TurnCloudCallsTest, AClaimRequestIsWrittenWithItsKeysInByteOrder) {
  struct Case {
    ClaimGatewayTurnRequest request;
    std::string body;
  };
  // Absent optionals are left out and a false approvalOnly is omitted too. Keys come out sorted by
  // bytes: approvalOnly, ostrelRunId, turnId.
  const Case cases[] = {
      {{"turn-1", std::nullopt, "run-1", true}, R"({"approvalOnly":true,"ostrelRunId":"run-1","turnId":"turn-1"})"},
      {{std::nullopt, "op-1", std::nullopt, false}, R"({"operationId":"op-1"})"},
      {{}, "{}"},
  };
  for (const auto& k : cases) {
    Cloud c;
    ASSERT_TRUE(claim_next_gateway_turn(c.config, c.cloud.device_id(), "cred-1", k.request));
    ASSERT_EQ(c.cloud.requests_to(c.claim_path()).size(), 1u);
    EXPECT_EQ(c.cloud.requests_to(c.claim_path())[0].body, k.body);
  }
}

TEST(TurnCloudCallsTest, ClaimReplies) {
  Cloud c;
  // A 204 means no turn, even when a turn body comes with it.
  c.cloud.queue_reply(c.claim_path(), {204, kTurnReply});
  auto nothing = claim_next_gateway_turn(c.config, c.cloud.device_id(), "cred-1", std::nullopt);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());

  c.cloud.queue_reply(c.claim_path(), {200, kTurnReply});
  auto claimed = claim_next_gateway_turn(c.config, c.cloud.device_id(), "cred-1", std::nullopt);
  ASSERT_TRUE(claimed) << claimed.error().message;
  ASSERT_TRUE(claimed->has_value());
  EXPECT_EQ((*claimed)->turn.id, "turn-1");
  EXPECT_EQ((*claimed)->turn.model_provider, "ollama");
  EXPECT_EQ((*claimed)->operation_id, "op-9");

  // A 200 with an empty body is a decode error naming the full URL. It has no HTTP status, since
  // the status itself was fine.
  c.cloud.queue_reply(c.claim_path(), {200, ""});
  auto empty = claim_next_gateway_turn(c.config, c.cloud.device_id(), "cred-1", std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().message.starts_with("failed to decode cloud response from " + c.cloud.base_url() +
                                                c.claim_path() + ": "))
      << empty.error().message;
  EXPECT_FALSE(empty.error().http_status);

  // The rejection keeps 403 in http_status and quotes the body after the URL.
  c.cloud.fail(c.claim_path(), 403, 1, "nope");
  auto rejected = claim_next_gateway_turn(c.config, c.cloud.device_id(), "cred-1", std::nullopt);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().http_status, 403);
  EXPECT_EQ(rejected.error().message,
            "cloud request to " + c.cloud.base_url() + c.claim_path() + " returned HTTP 403: nope");
}

TEST(TurnCloudCallsTest, SessionLinkBodyAndReplies) {
  Cloud c;
  const std::string path = c.cloud.device_path("/ostrel/sessions/sync");
  ASSERT_TRUE(post_agent_session_sync(c.config, c.cloud.device_id(), "chat-1", "20250101_000000_aaaaaa", "cred-1"));
  c.cloud.queue_reply(path, {200, "not even json"});
  // The second sync gets a non-JSON 200 and still succeeds, so the reply body is not decoded.
  ASSERT_TRUE(post_agent_session_sync(c.config, c.cloud.device_id(), "chat-1", "x", "cred-1"));
  const auto sent = c.cloud.requests_to(path);
  ASSERT_EQ(sent.size(), 2u);
  // The single session id is sent as a one-element array, with keys in byte order.
  EXPECT_EQ(sent[0].body, R"({"ostrelSessionIds":["20250101_000000_aaaaaa"],"sessionId":"chat-1"})");
  EXPECT_EQ(sent[0].rejection, "");

  // A 401 comes back as an error carrying that status.
  c.cloud.fail(path, 401);
  auto rejected = post_agent_session_sync(c.config, c.cloud.device_id(), "chat-1", "x", "cred-1");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().http_status, 401);
}

TEST(TurnCloudCallsTest, IdsArePercentEncodedIntoThePath) {
  Cloud c;
  ASSERT_TRUE(post_agent_session_sync(c.config, "dev/1 x", "chat-1", "s", "cred-1"));
  ASSERT_TRUE(claim_next_gateway_turn(c.config, "../d", "cred-1", std::nullopt));
  // '/' becomes %2F and a space becomes %20, so "../d" stays a single path segment instead of
  // moving up.
  EXPECT_EQ(c.cloud.count("/api/v1/devices/dev%2F1%20x/ostrel/sessions/sync"), 1u);
  EXPECT_EQ(c.cloud.count("/api/v1/devices/..%2Fd/gateway-turns/claim-next"), 1u);
}

}  // namespace
}  // namespace ov::gateway

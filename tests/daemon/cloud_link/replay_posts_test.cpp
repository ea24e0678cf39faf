/*
 * Tests the posts replayed to the cloud for a device: gateway turn chunks and completions, support
 * bundle uploads and job terminal states, each sent to the fake cloud with a device credential. It
 * checks request paths and bodies, how much of each reply must decode, and the HTTP status kept on
 * rejection. It also checks the single credential refresh that a job state post makes after a 401.
 */
#include "daemon/cloud_link/replay_posts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cloud_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ov::cloud_link {
namespace {

using cloud_messages::CompleteGatewayTurnRequest;
using cloud_messages::StreamGatewayTurnChunkRequest;
using cloud_messages::SupportBundleIngestRequest;
using ov::test::FakeCloud;
using ov::test::FakeReply;
using ::testing::HasSubstr;

class ReplayPostsTest : public ::testing::Test {
 protected:
  // Extra slashes on the base URL must not reach the request targets, which stay single-slashed.
  // The fake cloud accepts only the credential cred.
  ReplayPostsTest() {
    config_.api_base_url += "//";
    cloud_.accept_credential("cred");
  }

  CloudBridgeState registered(std::optional<std::string> credential) const {
    return ov::test::registered_bridge_state(cloud_, std::move(credential));
  }

  FakeCloud cloud_;
  ov::test::TempDir dir_;
  CloudSyncConfig config_ = ov::test::fake_cloud_config(cloud_, dir_.path());
};

TEST_F(ReplayPostsTest, ChunkAndCompletionBodiesAndEncodedPaths) {
  // Turn ids are percent-encoded as a single path segment: a slash becomes %2F and a space %20.
  ASSERT_TRUE(post_gateway_turn_chunk(config_, "device-1", "turn/7", StreamGatewayTurnChunkRequest{"", 0, false}, "cred"));
  CompleteGatewayTurnRequest completion;
  completion.content = "done";
  completion.is_final = true;
  ASSERT_TRUE(complete_gateway_turn(config_, "device-1", "turn 7", completion, "cred"));

  auto log = cloud_.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].target, "/api/v1/devices/device-1/gateway-turns/turn%2F7/chunks");
  EXPECT_EQ(log[0].body, "{\"content\":\"\",\"sequence\":0,\"isFinal\":false}");
  EXPECT_EQ(log[0].rejection, "");
  EXPECT_EQ(log[1].target, "/api/v1/devices/device-1/gateway-turns/turn%207/complete");
  EXPECT_EQ(log[1].body, "{\"content\":\"done\",\"isFinal\":true}");
  EXPECT_EQ(log[1].rejection, "");
}

TEST_F(ReplayPostsTest, NoContentRepliesOfAnyBodyAreSuccess) {
  const std::string chunks = cloud_.device_path("/gateway-turns/t/chunks");
  // Chunk posts ignore the reply body, so HTML on a 200 still counts as success.
  cloud_.set_reply(chunks, FakeReply{200, "<html>not json</html>", "text/html", {}, {}, {}});
  EXPECT_TRUE(post_gateway_turn_chunk(config_, "device-1", "t", {}, "cred"));
  cloud_.fail(chunks, 401, 1, "who");
  auto rejected = post_gateway_turn_chunk(config_, "device-1", "t", {}, "cred");
  ASSERT_FALSE(rejected);
  // A rejection keeps its status in http_status, apart from the message.
  EXPECT_EQ(rejected.error().http_status, 401);
  EXPECT_EQ(rejected.error().message, "cloud request to " + cloud_.base_url() + chunks + " returned HTTP 401: who");
}

TEST_F(ReplayPostsTest, SupportBundleNeedsOneJsonValueBack) {
  // jobId is sent as null when unset, and the artifact JSON travels as an escaped string.
  SupportBundleIngestRequest bundle{std::nullopt, "bundle.json", "application/json", "{\n  \"a\": 1\n}"};
  ASSERT_TRUE(upload_support_bundle(config_, "device-1", bundle, "cred"));
  EXPECT_EQ(cloud_.requests().at(0).body,
            "{\"jobId\":null,\"fileName\":\"bundle.json\",\"contentType\":\"application/json\",\"artifactJson\":\"{\\n  "
            "\\\"a\\\": 1\\n}\"}");
  const std::string ingest = cloud_.device_path("/support-bundles/ingest");
  // Any single JSON value, even a bare number, is enough. An empty 204 or plain text fails to
  // decode and carries no status.
  cloud_.set_reply(ingest, FakeReply{200, "42", "application/json", {}, {}, {}});
  EXPECT_TRUE(upload_support_bundle(config_, "device-1", bundle, "cred"));
  for (const auto& reply : {FakeReply{204, "", "application/json", {}, {}, {}},
                            FakeReply{200, "ok then", "text/plain", {}, {}, {}}}) {
    cloud_.set_reply(ingest, reply);
    auto r = upload_support_bundle(config_, "device-1", bundle, "cred");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr("failed to decode cloud response from " + cloud_.base_url() + ingest));
    EXPECT_EQ(r.error().http_status, std::nullopt);
  }
}

TEST_F(ReplayPostsTest, JobTerminalStateIsAcceptedOnlyWithAJobBack) {
  CloudBridgeState s = registered("cred");
  // Without a session id the body holds only state, progress and summary; with one,
  // ostrelSessionId is added.
  ASSERT_TRUE(post_job_terminal_state(config_, s, "device-1", "job-1", "succeeded", 100, "Restarted", std::nullopt));
  auto sent = cloud_.requests().at(0);
  EXPECT_EQ(sent.target, "/api/v1/devices/device-1/jobs/job-1/device-status");
  EXPECT_EQ(sent.body, "{\"state\":\"succeeded\",\"progressPercent\":100,\"summary\":\"Restarted\"}");

  const std::string status_path = cloud_.device_path("/jobs/job-2/device-status");
  // A 204 with no job in the reply is a decode failure, not a success.
  cloud_.set_reply(status_path, FakeReply{204, "", "application/json", {}, {}, {}});
  auto no_content = post_job_terminal_state(config_, s, "device-1", "job-2", "failed", 100, "x", "session-1");
  ASSERT_FALSE(no_content);
  EXPECT_EQ(no_content.error().display().rfind("failed to decode cloud response from " + cloud_.base_url() + status_path, 0),
            0u);
  EXPECT_THAT(cloud_.requests().back().body, HasSubstr("\"ostrelSessionId\":\"session-1\""));
}

TEST_F(ReplayPostsTest, JobTerminalStateRefreshesOnceThenGivesUp) {
  CloudBridgeState s = registered("cred");
  const std::string status_path = cloud_.device_path("/jobs/job-1/device-status");
  // Both status posts are refused. After the first 401 one exchange runs and saves a new
  // credential, the retry gets a 401 again, and that error is returned.
  cloud_.fail(status_path, 401, 2, "nope");
  auto r = post_job_terminal_state(config_, s, "device-1", "job-1", "failed", 100, "boom", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "cloud request to " + cloud_.base_url() + status_path + " returned HTTP 401: nope");
  EXPECT_EQ(cloud_.count(status_path), 2u);
  EXPECT_EQ(cloud_.count(cloud_.exchange_path()), 1u);
  EXPECT_EQ(load_cloud_bridge_state(config_.bridge_state_path).value().device_credential, "device-credential-1");

  CloudBridgeState without = registered(std::nullopt);
  // With no credential at all, an exchange happens first, and the post succeeds with the next
  // issued credential.
  ASSERT_TRUE(post_job_terminal_state(config_, without, "device-1", "job-1", "succeeded", 100, "ok", std::nullopt));
  EXPECT_EQ(without.device_credential, "device-credential-2");
}

}  // namespace
}  // namespace ov::cloud_link

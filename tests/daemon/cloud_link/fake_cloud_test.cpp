// The fake cloud's own checks: later integration tests rely on it to catch a request that
// a real cloud would refuse.
#include "support/fake_cloud.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "daemon/cloud_link/signed_request.hpp"

namespace ov::cloud_link {
namespace {

using ov::test::FakeCloud;

struct Sent {
  int status;
  std::string rejection;
};

class FakeCloudTest : public ::testing::Test {
 protected:
  FakeCloudTest() { cloud_.accept_credential("cred"); }

  Sent send(std::vector<HttpHeader> headers, std::string body) {
    HttpRequest request;
    request.method = "POST";
    request.url = cloud_.base_url() + path_;
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.timeout = std::chrono::seconds(5);
    auto reply = http_perform(request);
    EXPECT_TRUE(reply);
    return Sent{reply ? reply->status : 0, cloud_.requests().back().rejection};
  }

  // Signed headers with a chosen timestamp.
  std::vector<HttpHeader> signed_at(const std::string& timestamp, const std::string& body) {
    std::string nonce = generate_nonce();
    return {{"Accept", "application/json"},
            {"Content-Type", "application/json"},
            {"X-Yelt-Device-Credential", "cred"},
            {"X-Yelt-Device-Signature",
             compute_request_signature("cred", path_, sha256_upper_hex(body), nonce, timestamp)},
            {"X-Yelt-Device-Nonce", nonce},
            {"X-Yelt-Device-Timestamp", timestamp},
            {"User-Agent", "yelt-ov-daemon/0.1.0"}};
  }

  FakeCloud cloud_;
  std::string path_ = "/api/v1/devices/device-1/telemetry";
};

TEST_F(FakeCloudTest, AcceptsAWellSignedRequestOnce) {
  auto headers = signed_request_headers("cred", path_, "{}");
  Sent first = send(headers, "{}");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.rejection, "");
  Sent replayed = send(headers, "{}");
  EXPECT_EQ(replayed.status, 401);
  EXPECT_EQ(replayed.rejection, "nonce reused");
}

TEST_F(FakeCloudTest, RefusesWhatARealCloudWould) {
  auto tampered = send(signed_request_headers("cred", path_, "{}"), "{ }");
  EXPECT_EQ(tampered.status, 401);
  EXPECT_EQ(tampered.rejection, "bad signature");

  auto swapped = signed_request_headers("cred", path_, "{}");
  std::swap(swapped[4], swapped[5]);
  EXPECT_EQ(send(swapped, "{}").rejection, "unexpected signed header set");

  auto extra = signed_request_headers("cred", path_, "{}");
  extra.push_back({"X-Extra", "1"});
  EXPECT_EQ(send(extra, "{}").rejection, "unexpected signed header set");

  EXPECT_EQ(send(signed_request_headers("other", path_, "{}"), "{}").rejection, "unknown device credential");
  EXPECT_EQ(send(signed_at("1000", "{}"), "{}").rejection, "stale timestamp");
  EXPECT_EQ(send(signed_at("0" + signed_request_timestamp_now(), "{}"), "{}").rejection, "malformed timestamp");

  auto upper_nonce = signed_request_headers("cred", path_, "{}");
  std::transform(upper_nonce[4].value.begin(), upper_nonce[4].value.end(), upper_nonce[4].value.begin(),
                 [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
  EXPECT_EQ(send(upper_nonce, "{}").rejection, "malformed nonce");

  auto log = cloud_.requests();
  EXPECT_TRUE(std::all_of(log.begin(), log.end(), [](const ov::test::RecordedRequest& r) {
    return r.kind == "signed" && r.status == 401;
  }));
}

TEST_F(FakeCloudTest, QueuedRepliesGoFirstInOrderThenTheTargetAnswersAsBefore) {
  cloud_.set_reply(path_, ov::test::FakeReply{.status = 202, .body = "{}"});
  cloud_.queue_reply(path_, ov::test::FakeReply{.status = 500, .body = "first"});
  cloud_.queue_reply(path_, ov::test::FakeReply{.status = 204, .body = ""});
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) statuses.push_back(send(signed_request_headers("cred", path_, "{}"), "{}").status);
  EXPECT_EQ(statuses, (std::vector<int>{500, 204, 202}));
  // The signature checks still come first.
  cloud_.queue_reply(path_, ov::test::FakeReply{.status = 200, .body = "{}"});
  EXPECT_EQ(send(signed_request_headers("other", path_, "{}"), "{}").status, 401);
  EXPECT_EQ(send(signed_request_headers("cred", path_, "{}"), "{}").status, 200);
}

}  // namespace
}  // namespace ov::cloud_link

/*
 * Exercises device_authenticated_cloud_call, which runs a signed request with the stored device
 * credential and exchanges for one first when none is stored. After a 401 or 403 on the request it
 * clears the credential on disk, exchanges once more and retries once. The fixture wraps one
 * telemetry upload and counts how often the wrapper invokes it; the fake cloud records every
 * request, and on_disk reads the bridge state file. The tests compare call counts, request logs,
 * exchange counts and saved credentials to pin which failures cause a refresh and which are
 * returned as they are.
 */
#include "daemon/cloud_link/authenticated_call.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/cloud_messages/remote_job.hpp"
#include "daemon/cloud_messages/telemetry.hpp"
#include "support/cloud_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ov::cloud_link {
namespace {

using cloud_messages::CloudRemoteJob;
using cloud_messages::DeviceTelemetryIngestResponse;
using ov::test::FakeCloud;
using ::testing::HasSubstr;

// A minimal telemetry body whose json_fields record gives the serializer its single key, health.
struct HealthOnly {
  std::string health = "healthy";
  static constexpr auto json_fields() {
    using namespace ov::json;
    return record("HealthOnly", field("health", &HealthOnly::health));
  }
};

class AuthenticatedCallTest : public ::testing::Test {
 protected:
  CloudBridgeState registered(std::optional<std::string> credential) const {
    return ov::test::registered_bridge_state(cloud_, std::move(credential));
  }

  // One telemetry upload, counting how often the wrapper calls it.
  DResult<DeviceTelemetryIngestResponse> upload(CloudBridgeState& state) {
    // calls_ counts invocations of this lambda, not HTTP requests, so exchanges made by the
    // wrapper never add to it.
    return device_authenticated_cloud_call(config_, state, [&](const std::string& credential) {
      ++calls_;
      return post_json_signed<DeviceTelemetryIngestResponse>(config_, telemetry_, HealthOnly{}, credential);
    });
  }

  // No file means the wrapper never saved; otherwise the saved state is returned for comparison
  // with the in-memory one.
  std::optional<CloudBridgeState> on_disk() const {
    if (!std::filesystem::exists(config_.bridge_state_path)) return std::nullopt;
    return load_cloud_bridge_state(config_.bridge_state_path).value();
  }

  std::string telemetry_url() const { return cloud_.base_url() + telemetry_; }

  FakeCloud cloud_;
  ov::test::TempDir dir_;
  // config_ and telemetry_ are initialized from cloud_ and dir_, so both must be declared above
  // them.
  CloudSyncConfig config_ = ov::test::fake_cloud_config(cloud_, dir_.path());
  std::string telemetry_ = cloud_.device_path("/telemetry");
  int calls_ = 0;
};

TEST_F(AuthenticatedCallTest, NoCredentialAndNoClaimTokenSendsNothing) {
  // A state with a device id but no credential and no claim token: the wrapper gives up before any
  // request and saves nothing.
  CloudBridgeState s;
  s.device_id = "device-1";
  auto r = upload(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), kCredentialUnavailableText);
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(cloud_.requests().size(), 0u);
  EXPECT_EQ(on_disk(), std::nullopt);
}

TEST_F(AuthenticatedCallTest, MissingCredentialIsObtainedFirst) {
  CloudBridgeState s = registered(std::nullopt);
  auto r = upload(s);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->latest_health, "healthy");
  EXPECT_EQ(calls_, 1);
  auto log = cloud_.requests();
  // The log shows the exchange before the signed upload. The exchanged credential is sent in the
  // credential header, then saved together with a claimed state.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].kind, "exchange");
  EXPECT_EQ(log[1].kind, "signed");
  EXPECT_EQ(log[1].rejection, "");
  EXPECT_EQ(log[1].header("X-Yelt-Device-Credential"), "device-credential-1");
  EXPECT_EQ(on_disk()->device_credential, "device-credential-1");
  EXPECT_EQ(on_disk()->claim_state, "claimed");
}

TEST_F(AuthenticatedCallTest, MissingCredentialWithAFailingExchange) {
  CloudBridgeState s = registered(std::nullopt);
  // A 403 from the exchange is reported as the credential-unavailable text. A 502 passes through
  // with the cloud's status and body. In neither case is the upload attempted or the file written.
  cloud_.fail(cloud_.exchange_path(), 403);
  auto refused = upload(s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), kCredentialUnavailableText);

  cloud_.fail(cloud_.exchange_path(), 502, 1, "gateway");
  auto failed = upload(s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "cloud request to " + cloud_.base_url() + cloud_.exchange_path() + " returned HTTP 502: gateway");
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(on_disk(), std::nullopt);
}

TEST_F(AuthenticatedCallTest, RejectedCredentialIsClearedOnDiskRefreshedOnceAndRetried) {
  CloudBridgeState s = registered("stale-credential");
  // Saved first so the file's change during the refresh can be observed.
  ASSERT_TRUE(save_cloud_bridge_state(config_.bridge_state_path, s));
  // What the file held when the exchange arrived.
  std::optional<CloudBridgeState> at_exchange;
  // The observer runs for each request the fake cloud receives, so at_exchange holds the file as
  // it stood when the exchange arrived. The checks below require both credential fields to be
  // cleared by then.
  cloud_.set_observer([&](const ov::test::RecordedRequest& r) {
    if (r.kind == "exchange") at_exchange = on_disk();
  });

  auto r = upload(s);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(calls_, 2);
  auto log = cloud_.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].status, 401);
  EXPECT_EQ(log[0].rejection, "unknown device credential");
  EXPECT_EQ(log[1].kind, "exchange");
  EXPECT_EQ(log[2].status, 200);
  EXPECT_EQ(log[2].header("X-Yelt-Device-Credential"), "device-credential-1");
  // The retry does not reuse the first attempt's nonce.
  EXPECT_NE(log[0].header("X-Yelt-Device-Nonce"), log[2].header("X-Yelt-Device-Nonce"));

  ASSERT_TRUE(at_exchange);
  EXPECT_EQ(at_exchange->device_credential, std::nullopt);
  EXPECT_EQ(at_exchange->credential_header_name, std::nullopt);
  EXPECT_EQ(on_disk()->device_credential, "device-credential-1");
  // The caller's in-memory state is updated as well as the file.
  EXPECT_EQ(s.device_credential, "device-credential-1");
}

TEST_F(AuthenticatedCallTest, RefreshThatFailsLeavesNoCredential) {
  CloudBridgeState s = registered("stale-credential");
  // When the refresh is refused with 403, the result is the rejected-credential text followed by
  // the original 401 error. The upload is not retried, and the credential stays cleared both on
  // disk and in memory.
  cloud_.fail(cloud_.exchange_path(), 403);
  auto r = upload(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), std::string(kCredentialRejectedText) + "cloud request to " + telemetry_url() +
                                     " returned HTTP 401: unknown device credential");
  EXPECT_EQ(calls_, 1);
  // Two requests: the rejected upload and the refused exchange.
  EXPECT_EQ(cloud_.requests().size(), 2u);
  EXPECT_EQ(on_disk()->device_credential, std::nullopt);
  EXPECT_EQ(s.device_credential, std::nullopt);

  // An exchange error is returned as it is; the credential stays cleared.
  CloudBridgeState t = registered("stale-credential");
  // An exchange that fails with 500 is returned as it is rather than wrapped, yet the credential
  // cleared before the exchange stays cleared.
  cloud_.fail(cloud_.exchange_path(), 500, 1, "down");
  auto failed = upload(t);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().display(), HasSubstr("returned HTTP 500: down"));
  EXPECT_EQ(on_disk()->device_credential, std::nullopt);
}

TEST_F(AuthenticatedCallTest, RetryIsMadeOnceAndItsFailureReturned) {
  // The fake accepts this credential, so the only rejections are the queued 403 and 401.
  cloud_.accept_credential("good-but-refused");
  CloudBridgeState s = registered("good-but-refused");
  cloud_.fail(telemetry_, 403, 1, "forbidden");
  cloud_.fail(telemetry_, 401, 1, "still no");
  // The 403 on the first attempt causes the one refresh; the 401 on the retry is returned as a
  // plain message error with no second exchange.
  auto r = upload(s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_message());
  EXPECT_EQ(r.error().display(), "cloud request to " + telemetry_url() + " returned HTTP 401: still no");
  EXPECT_EQ(calls_, 2);
  EXPECT_EQ(cloud_.count(cloud_.exchange_path()), 1u);
  EXPECT_EQ(on_disk()->device_credential, "device-credential-1");
}

TEST_F(AuthenticatedCallTest, OtherFailuresAreNotRefreshed) {
  cloud_.accept_credential("cred");
  CloudBridgeState s = registered("cred");
  const CloudBridgeState before = s;
  // 404, 500 and a dropped connection are all returned as they are: no exchange, no change to the
  // in-memory state, and no file written.
  cloud_.fail(telemetry_, 404, 1, "no such device");
  auto not_found = upload(s);
  cloud_.fail(telemetry_, 500, 1, "oops");
  auto server_error = upload(s);
  cloud_.drop_connection(telemetry_);
  auto dropped = upload(s);
  EXPECT_EQ(not_found.error().display(), "cloud request to " + telemetry_url() + " returned HTTP 404: no such device");
  EXPECT_EQ(server_error.error().display(), "cloud request to " + telemetry_url() + " returned HTTP 500: oops");
  EXPECT_THAT(dropped.error().display(), HasSubstr("cloud request to " + telemetry_url() + " failed: "));
  EXPECT_EQ(calls_, 3);
  EXPECT_EQ(cloud_.count(cloud_.exchange_path()), 0u);
  EXPECT_EQ(s, before);
  EXPECT_EQ(on_disk(), std::nullopt);
}

TEST_F(AuthenticatedCallTest, ExchangedCredentialRejectedAtOnceCostsTwoExchanges) {
  CloudBridgeState s = registered(std::nullopt);
  // The first exchanged credential is rejected at once, so the wrapper exchanges again and the
  // retry succeeds with the second credential. The exchange made because no credential was stored
  // does not use up the refresh.
  cloud_.fail(telemetry_, 401);
  auto r = upload(s);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(cloud_.count(cloud_.exchange_path()), 2u);
  EXPECT_EQ(calls_, 2);
  EXPECT_EQ(on_disk()->device_credential, "device-credential-2");
}

TEST_F(AuthenticatedCallTest, ClaimWithNothingQueuedIsSuccessWithoutRefresh) {
  cloud_.accept_credential("cred");
  CloudBridgeState s = registered("cred");
  // A claim endpoint reply with nothing queued is success with no job, not an error, and causes no
  // exchange.
  auto claimed = device_authenticated_cloud_call(config_, s, [&](const std::string& credential) {
    return post_signed_claim<CloudRemoteJob>(config_, cloud_.device_path("/jobs/claim-next"), "{}", credential);
  });
  ASSERT_TRUE(claimed) << claimed.error().display();
  EXPECT_EQ(claimed.value(), std::nullopt);

  cloud_.set_reply(cloud_.device_path("/jobs/claim-next"),
                   ov::test::FakeReply{200,
                                   "{\"id\":\"job-1\",\"deviceId\":\"device-1\",\"actionKind\":\"restart-nginx\","
                                   "\"state\":\"queued\",\"progressPercent\":0,\"createdAtIso\":\"t\","
                                   "\"updatedAtIso\":\"t\",\"summary\":\"\"}",
                                   "application/json", {}, {}, {}});
  // Once the endpoint replies with a job body, the same call returns that job.
  auto job = device_authenticated_cloud_call(config_, s, [&](const std::string& credential) {
    return post_signed_claim<CloudRemoteJob>(config_, cloud_.device_path("/jobs/claim-next"), "{}", credential);
  });
  ASSERT_TRUE(job) << job.error().display();
  ASSERT_TRUE(job.value());
  EXPECT_EQ(job.value()->id, "job-1");
  EXPECT_EQ(cloud_.count(cloud_.exchange_path()), 0u);

  // A 200 without a body is not a claim.
  cloud_.set_reply(cloud_.device_path("/jobs/claim-next"), ov::test::FakeReply{200, "", "application/json", {}, {}, {}});
  auto empty = device_authenticated_cloud_call(config_, s, [&](const std::string& credential) {
    return post_signed_claim<CloudRemoteJob>(config_, cloud_.device_path("/jobs/claim-next"), "{}", credential);
  });
  ASSERT_FALSE(empty);
  // An empty 200 body is a decode failure, unlike the nothing-queued reply of the first claim.
  EXPECT_THAT(empty.error().display(), HasSubstr("failed to decode cloud response from "));
}

}  // namespace
}  // namespace ov::cloud_link

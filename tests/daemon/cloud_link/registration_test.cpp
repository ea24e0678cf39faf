/*
 * Exercises device registration and credential exchange against an in-process fake cloud, checking
 * request headers and bodies, error texts, and what ends up in the bridge state. Registration only
 * returns the cloud's reply. The exchange fills the credential into the given state and saves it
 * to the bridge state file. It refuses values containing line breaks and exchange paths that are
 * not on the configured cloud. The last test covers the order in which the runtime device name is
 * chosen.
 */
#include "daemon/cloud_link/registration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "support/cloud_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ov::cloud_link {
namespace {

using ov::test::FakeCloud;
using ov::test::FakeReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class RegistrationTest : public ::testing::Test {
 protected:

  // Fixed registration fields. local_address is left unset, so the body carries a null
  // localAddress.
  static CloudRegistrationPayload payload() {
    CloudRegistrationPayload p;
    p.serial_number = "SN-1";
    p.device_name = "kiosk";
    p.site = "On-device runtime";
    p.firmware_version = "0.1.0";
    p.ostrel_version = "unknown";
    p.model_provider = "ollama";
    p.gateway_count = 2;
    return p;
  }

  // A registered state with a pending claim and a stale error, so exchange tests can see both
  // replaced or kept.
  CloudBridgeState registered() const {
    CloudBridgeState s = ov::test::registered_bridge_state(cloud_, std::nullopt);
    s.claim_state = "pending";
    s.last_error = "earlier failure";
    return s;
  }

  bool state_file_exists() const { return std::filesystem::exists(config_.bridge_state_path); }

  // Declared before config_ so that the fake cloud and the directory already exist when config_ is
  // built from them.
  FakeCloud cloud_;
  ov::test::TempDir dir_;
  CloudSyncConfig config_ = ov::test::fake_cloud_config(cloud_, dir_.path());
};

TEST_F(RegistrationTest, RegistersWithTheAccessKeyAndNoSignature) {
  auto reply = post_register_device(config_, payload());
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->device_id, "device-1");
  EXPECT_EQ(reply->device_name, "kiosk");
  EXPECT_EQ(reply->claim_token, "claim-token-1");
  EXPECT_EQ(reply->credential_exchange_path, "/api/v1/devices/device-1/credential/exchange");

  // Registration sends the access key header and no device credential, with headers in exactly
  // this order.
  auto seen = cloud_.requests().at(0);
  EXPECT_EQ(seen.kind, "register");
  EXPECT_EQ(seen.rejection, "");
  EXPECT_THAT(seen.header_names(), ElementsAre("Accept", "Content-Type", "X-Yelt-Prototype-Access", "User-Agent"));
  EXPECT_EQ(seen.body,
            "{\"serialNumber\":\"SN-1\",\"deviceName\":\"kiosk\",\"site\":\"On-device runtime\",\"firmwareVersion\":"
            "\"0.1.0\",\"ostrelVersion\":\"unknown\",\"modelProvider\":\"ollama\",\"gatewayCount\":2,\"localAddress\":"
            "null}");
  // Registering writes no bridge state file.
  EXPECT_FALSE(state_file_exists());

  // Addresses appear only when set: the first body ends after a null localAddress, and this one
  // adds a networkAddresses array.
  auto with_addresses = payload();
  with_addresses.local_address = "10.0.0.5";
  with_addresses.network_addresses = {{"wlan0", "wifi", "10.0.0.5"}};
  ASSERT_TRUE(post_register_device(config_, with_addresses));
  EXPECT_THAT(cloud_.requests().at(1).body,
              HasSubstr("\"localAddress\":\"10.0.0.5\",\"networkAddresses\":[{\"interfaceName\":\"wlan0\","
                        "\"kind\":\"wifi\",\"address\":\"10.0.0.5\"}]}"));
}

TEST_F(RegistrationTest, FailuresAreMessagesWithoutStatus) {
  const std::string url = cloud_.base_url() + "/api/v1/devices/register";
  // A wrong access key gives a plain message carrying the status and the cloud's reason text.
  config_.prototype_access_key = "wrong";
  auto refused = post_register_device(config_, payload());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_message());
  EXPECT_EQ(refused.error().display(), "cloud request to " + url + " returned HTTP 401: unknown prototype access key");

  config_.prototype_access_key = "test-access-key";
  // A 200 reply lacking deviceName is a decode failure that names the missing field.
  cloud_.set_reply("/api/v1/devices/register", FakeReply{200, "{\"deviceId\":\"d\"}", "application/json", {}, {}, {}});
  auto partial = post_register_device(config_, payload());
  ASSERT_FALSE(partial);
  EXPECT_THAT(partial.error().display(),
              HasSubstr("failed to decode cloud response from " + url + ": missing field `deviceName`"));

  // A plain HTTP base that is not loopback is refused before any request. The trailing slash of
  // the base does not double in the reported URL.
  CloudSyncConfig remote = config_;
  remote.api_base_url = "http://cloud.example/";
  auto plain = post_register_device(remote, payload());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().display(),
            "cloud request to http://cloud.example/api/v1/devices/register failed: plain HTTP is only allowed to a "
            "loopback address");
}

TEST_F(RegistrationTest, ExchangePathMustStayOnTheConfiguredCloud) {
  const std::string url = cloud_.base_url() + "/api/v1/devices/register";
  // Only paths on the configured base pass: a path starting with a slash, or a URL with the exact
  // same base. Another host spelling, scheme or port fails as a decode error, as do a path without
  // the leading slash and an empty path.
  struct Case {
    std::string path;
    bool accepted;
  } cases[] = {
      {"/api/v1/exchange", true},
      {cloud_.base_url() + "/api/v1/exchange", true},
      {"http://localhost:" + std::to_string(cloud_.port()) + "/x", false},
      {"https://127.0.0.1:" + std::to_string(cloud_.port()) + "/x", false},
      {"http://127.0.0.1:1/x", false},
      {"https://evil.example/x", false},
      {"api/v1/exchange", false},
      {"", false},
  };
  for (const auto& c : cases) {
    cloud_.set_exchange_path(c.path);
    auto reply = post_register_device(config_, payload());
    if (c.accepted) {
      EXPECT_TRUE(reply) << c.path;
    } else {
      ASSERT_FALSE(reply) << c.path;
      EXPECT_EQ(reply.error().display(), "failed to decode cloud response from " + url +
                                             ": cloud credential exchange path " + c.path +
                                             " is not on the configured cloud address");
    }
  }
}

TEST_F(RegistrationTest, ClaimTokenWithLineBreaksIsRefused) {
  // The third token holds a NUL byte, kept by the length-3 constructor. A CR, LF or NUL each make
  // the reply undecodable.
  for (const std::string& token : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    cloud_.set_claim_token(token);
    auto reply = post_register_device(config_, payload());
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error().display(), HasSubstr("failed to decode cloud response from "));
  }
}

TEST_F(RegistrationTest, ExchangeNeedsTokenAndPathAndSendsNothingOtherwise) {
  // With no token or no path the call returns false, sends no request and saves nothing.
  CloudBridgeState no_token = registered();
  no_token.claim_token.reset();
  EXPECT_EQ(exchange_device_credential_if_possible(config_, no_token).value(), false);
  CloudBridgeState no_path = registered();
  no_path.credential_exchange_path.reset();
  EXPECT_EQ(exchange_device_credential_if_possible(config_, no_path).value(), false);
  EXPECT_EQ(cloud_.requests().size(), 0u);
  EXPECT_FALSE(state_file_exists());
}

TEST_F(RegistrationTest, ExchangeStoresTheCredentialAndSaves) {
  CloudBridgeState s = registered();
  // On success the credential and its header name are stored, the claim becomes claimed and the
  // error is cleared. Token and path are kept, and the saved file equals the in-memory state.
  auto fresh = exchange_device_credential_if_possible(config_, s);
  ASSERT_TRUE(fresh) << fresh.error().display();
  EXPECT_TRUE(fresh.value());
  EXPECT_EQ(s.device_credential, "device-credential-1");
  EXPECT_EQ(s.credential_header_name, "X-Yelt-Device-Credential");
  EXPECT_EQ(s.claim_state, "claimed");
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_EQ(s.claim_token, "claim-token-1");
  EXPECT_EQ(s.credential_exchange_path, cloud_.exchange_path());
  EXPECT_EQ(load_cloud_bridge_state(config_.bridge_state_path).value(), s);

  auto seen = cloud_.requests().at(0);
  EXPECT_EQ(seen.kind, "exchange");
  EXPECT_EQ(seen.rejection, "");
  // The exchange request carries neither the access key nor a credential header, only the claim
  // token in its body.
  EXPECT_THAT(seen.header_names(), ElementsAre("Accept", "Content-Type", "User-Agent"));
  EXPECT_EQ(seen.body, "{\"claimToken\":\"claim-token-1\"}");
}

TEST_F(RegistrationTest, ExchangeRefusalsAndFailures) {
  CloudBridgeState s = registered();
  s.claim_token = "not-the-token";
  const CloudBridgeState before = s;
  // A wrong token draws a 403 and returns false with the state unchanged. A 401 also gives false,
  // and neither saves.
  EXPECT_EQ(exchange_device_credential_if_possible(config_, s).value(), false);  // 403
  EXPECT_EQ(s, before);
  cloud_.fail(cloud_.exchange_path(), 401);
  EXPECT_EQ(exchange_device_credential_if_possible(config_, s).value(), false);
  EXPECT_FALSE(state_file_exists());

  s = registered();
  // A 500 is returned as an error rather than false, and the state keeps its earlier values.
  cloud_.fail(cloud_.exchange_path(), 500, 1, "down");
  auto down = exchange_device_credential_if_possible(config_, s);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().is_message());
  EXPECT_EQ(down.error().display(),
            "cloud request to " + cloud_.base_url() + cloud_.exchange_path() + " returned HTTP 500: down");
  EXPECT_EQ(s, registered());

  // A 200 reply lacking issuedAtIso fails to decode, so nothing is stored or saved.
  cloud_.set_reply(cloud_.exchange_path(),
                   FakeReply{200, "{\"deviceId\":\"d\",\"deviceCredential\":\"c\",\"credentialHeaderName\":\"h\"}",
                             "application/json", {}, {}, {}});
  auto partial = exchange_device_credential_if_possible(config_, s);
  ASSERT_FALSE(partial);
  EXPECT_THAT(partial.error().display(), HasSubstr("missing field `issuedAtIso`"));
  EXPECT_EQ(s, registered());
  EXPECT_FALSE(state_file_exists());
}

TEST_F(RegistrationTest, ExchangeRefusesACredentialWithLineBreaks) {
  // This credential would end the header line early; the exchange rejects it, leaves the state as
  // it was and writes no file.
  cloud_.queue_credential("cred\r\nX-Evil: 1");
  CloudBridgeState s = registered();
  auto r = exchange_device_credential_if_possible(config_, s);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().display(), HasSubstr("failed to decode cloud response from "));
  EXPECT_EQ(s, registered());
  EXPECT_FALSE(state_file_exists());
}

TEST_F(RegistrationTest, ExchangeNeverSendsTheTokenToAnotherHost) {
  FakeCloud elsewhere;
  CloudBridgeState s = registered();
  // The exchange path points at a second fake cloud, and the check fails before anything is sent
  // there.
  s.credential_exchange_path = elsewhere.base_url() + "/exchange";
  auto r = exchange_device_credential_if_possible(config_, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "cloud credential exchange path " + *s.credential_exchange_path +
                                     " is not on the configured cloud address");
  EXPECT_EQ(elsewhere.requests().size(), 0u);

  // A full URL on the configured cloud is used as the whole URL.
  s.credential_exchange_path = cloud_.base_url() + cloud_.exchange_path();
  EXPECT_EQ(exchange_device_credential_if_possible(config_, s).value(), true);
}

TEST_F(RegistrationTest, FailedSaveAfterExchangeKeepsTheCredentialInMemory) {
  // A directory at the temporary save path makes the state save fail after a successful exchange.
  std::filesystem::create_directories(dir_.path() / "runtime" / "cloud-bridge-state.json.tmp");
  CloudBridgeState s = registered();
  auto r = exchange_device_credential_if_possible(config_, s);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().display(), HasSubstr("I/O error: "));
  // The credential stays in memory even though the call returns an error.
  EXPECT_EQ(s.device_credential, "device-credential-1");
}

TEST(RuntimeDeviceNameTest, PlanThenStoredNameThenFallback) {
  // named holds an empty stored name; unnamed has none.
  CloudBridgeState named;
  named.device_name = "";
  CloudBridgeState unnamed;
  provisioner::InstallPlan plan;
  plan.device_name = "  Plan Name ";
  // A non-blank plan name is trimmed and wins. A blank one falls through to the stored name, which
  // counts even when empty, and the host name is used only when neither is present.
  EXPECT_EQ(runtime_device_name("host", &plan, named), "Plan Name");
  plan.device_name = "   ";
  EXPECT_EQ(runtime_device_name("host", &plan, named), "");
  EXPECT_EQ(runtime_device_name("host", nullptr, named), "");
  plan.device_name.reset();
  EXPECT_EQ(runtime_device_name("host", &plan, unnamed), "host");
  EXPECT_EQ(runtime_device_name("host", nullptr, unnamed), "host");
}

}  // namespace
}  // namespace ov::cloud_link

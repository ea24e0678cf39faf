// The file bridge's tick against the loopback fake cloud: claims, completions, credential
// refresh and the failures that end a tick.
#include "daemon/shell_files/file_bridge.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "common/base64.hpp"
#include "daemon/cloud_link/bridge_state.hpp"
#include "support/cloud_fixture.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace ov::shell_files {
namespace {

namespace stdfs = std::filesystem;

// Returns a bootstrap state document that is identical except for setup_complete, so the tests can
// switch the device between set up and not set up.
std::string bootstrap_json(bool setup_complete) {
  return std::string("{\"version\":1,\"device\":{\"hostname\":\"ostrel-box\",\"hardware_model\":\"pi5\","
                     "\"serial_number\":\"SN-42\",\"primary_mac\":null,\"supported\":true},\"provisioning\":"
                     "\"connected\",\"wifi\":{\"ssid\":null,\"hidden\":false,\"country\":null,\"ip_address\":null,"
                     "\"last_error\":null},\"setup_complete\":") +
         (setup_complete ? "true" : "false") + ",\"created_at_unix\":1,\"updated_at_unix\":2}";
}

// Fixture for one bridge tick. base is canonicalized so expected paths built from it contain no
// links. base and claim_path depend on dir and cloud, which are declared above them and so are
// constructed first.
struct Bridge {
  ov::test::TempDir dir;
  stdfs::path base = stdfs::canonical(dir.path());
  ov::test::FakeCloud cloud;
  RuntimeDaemonConfig config;
  std::string claim_path = cloud.device_path("/files/operations/claim-next");

  // Leaves the device set up and registered, holding credential cred-1, which the fake cloud is
  // told to accept; a tick can therefore claim work at once.
  Bridge() {
    config.state_path = (base / "bootstrap-state.json").string();
    config.cloud = ov::test::fake_cloud_config(cloud, base);
    std::ofstream(config.state_path) << bootstrap_json(true);
    cloud.accept_credential("cred-1");
    save_state(ov::test::registered_bridge_state(cloud, "cred-1"));
  }

  // Writes the bridge state to the path the fake cloud config names, the same file the tick reads.
  void save_state(const cloud_link::CloudBridgeState& state) {
    auto saved = cloud_link::save_cloud_bridge_state(config.cloud->bridge_state_path, state);
    ASSERT_TRUE(saved);
  }

  std::string complete_path(const std::string& encoded_id) const {
    return cloud.device_path("/files/operations/" + encoded_id + "/complete");
  }

  void queue_claim(const nlohmann::json& claim) {
    cloud.queue_reply(claim_path, ov::test::FakeReply{.status = 200, .body = claim.dump()});
  }

  // Turns a tick result into "ok" or the error's display text, so tests can compare whole
  // messages. The runner defaults to an empty one; tests pass their own to inject an operation.
  std::string tick_text(const FileOperationRunner& run = {}) const {
    auto r = tick_cloud_file_bridge(config, run);
    return r ? "ok" : r.error().display();
  }
};

// A list_dir claim in full mode for an absolute path.
nlohmann::json list_claim(const std::string& id, const std::string& path) {
  return {{"operationId", id}, {"operation", "list_dir"}, {"mode", "full"}, {"path", path}};
}

// A registered, set-up device with no queued claim makes a single claim request with body "{}" and
// no rejection. After that, incomplete setup, a missing state file and a blank device id each give
// "ok" with no request at all.
TEST(FileBridgeTest, WithoutCloudIdentityOrQueuedWorkATickIsQuiet) {
  Bridge b;
  EXPECT_EQ(b.tick_text(), "ok");
  ASSERT_EQ(b.cloud.requests().size(), 1u);
  EXPECT_EQ(b.cloud.requests()[0].target, b.claim_path);
  EXPECT_EQ(b.cloud.requests()[0].body, "{}");
  EXPECT_EQ(b.cloud.requests()[0].rejection, "");

  b.cloud.clear_log();
  std::ofstream(b.config.state_path) << bootstrap_json(false);
  EXPECT_EQ(b.tick_text(), "ok");
  stdfs::remove(b.config.state_path);
  EXPECT_EQ(b.tick_text(), "ok");
  std::ofstream(b.config.state_path) << bootstrap_json(true);
  auto state = ov::test::registered_bridge_state(b.cloud, "cred-1");
  // A device id of only spaces is treated like a missing one: no request is made.
  state.device_id = "  ";
  b.save_state(state);
  EXPECT_EQ(b.tick_text(), "ok");
  EXPECT_TRUE(b.cloud.requests().empty());

  // With the cloud configuration removed, both the single tick and the run loop return without any
  // traffic.
  RuntimeDaemonConfig no_cloud = b.config;
  no_cloud.cloud.reset();
  EXPECT_TRUE(tick_cloud_file_bridge(no_cloud));
  run_cloud_file_bridge(no_cloud);  // returns at once
  EXPECT_TRUE(b.cloud.requests().empty());
}

// The claimed id "op/1" turns up in the completion path as "op%2F1", so a slash in an id cannot
// add a path segment.
TEST(FileBridgeTest, AClaimedOperationIsCarriedOutAndCompletedUnderItsEncodedId) {
  Bridge b;
  stdfs::create_directories(b.base / "shared");
  b.queue_claim(list_claim("op/1", (b.base / "shared").string()));
  EXPECT_EQ(b.tick_text(), "ok");
  const auto posts = b.cloud.requests_to(b.complete_path("op%2F1"));
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].rejection, "");
  EXPECT_EQ(posts[0].body, "{\"state\":\"succeeded\",\"summary\":\"Listed files in full mode at '" +
                               (b.base / "shared").string() + "'.\",\"result\":{\"entries\":[],\"mode\":\"full\","
                               "\"path\":\"" + (b.base / "shared").string() + "\",\"rootLabel\":\"Full filesystem\"}}");
}

// The device id "box/1 a" is percent-encoded as box%2F1%20a ('/' becomes %2F and the space %20) in
// both the claim and the completion path.
TEST(FileBridgeTest, TheDeviceIdIsPercentEncodedInBothPaths) {
  Bridge b;
  auto state = ov::test::registered_bridge_state(b.cloud, "cred-1");
  state.device_id = "box/1 a";
  b.save_state(state);
  const std::string files = "/api/v1/devices/box%2F1%20a/files/operations/";
  b.cloud.queue_reply(files + "claim-next",
                      ov::test::FakeReply{.status = 200, .body = list_claim("op-9", b.base.string()).dump()});
  EXPECT_EQ(b.tick_text(), "ok");
  const auto requests = b.cloud.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, files + "claim-next");
  EXPECT_EQ(requests[1].target, files + "op-9/complete");
  EXPECT_EQ(requests[1].rejection, "");
}

// An operation name the bridge does not know is still completed, as failed, and the tick itself
// reports success.
TEST(FileBridgeTest, AnUnknownOperationIsCompletedAsFailedAndTheTickSucceeds) {
  Bridge b;
  b.queue_claim({{"operationId", "op-2"}, {"operation", "rename"}, {"mode", "full"}, {"path", "/"}});
  EXPECT_EQ(b.tick_text(), "ok");
  const auto posts = b.cloud.requests_to(b.complete_path("op-2"));
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body,
            "{\"state\":\"failed\",\"summary\":\"Ostrel file operation failed: unsupported file operation "
            "'rename'\"}");
}

// A bad claim reply, a failed completion post and an exception thrown by the operation each end
// the tick with an error. None of them leads to a second completion post.
TEST(FileBridgeTest, FailuresEndTheTickAndNothingIsPostedTwice) {
  Bridge b;
  const std::string url = b.cloud.base_url() + b.claim_path;
  // A claim that is not a claim record.
  b.cloud.queue_reply(b.claim_path, ov::test::FakeReply{.status = 200, .body = "{\"operationId\":\"x\"}"});
  // Column 19 is the closing brace of the 19-character body, where the decoder finds the operation
  // field missing.
  EXPECT_EQ(b.tick_text(), "failed to decode cloud response from " + url + ": missing field `operation` at line 1 "
                           "column 19");
  // An empty body also fails to decode.
  b.cloud.queue_reply(b.claim_path, ov::test::FakeReply{.status = 200, .body = ""});
  EXPECT_NE(b.tick_text().find("failed to decode cloud response from " + url), std::string::npos);
  // The wildcard count covers every file-operation path, so two means the two claims were made and
  // no completion was posted.
  EXPECT_EQ(b.cloud.count(b.cloud.device_path("/files/operations/*")), 2u);  // the two claims only

  // A completion answered 500 is not posted again.
  b.cloud.clear_log();
  b.queue_claim(list_claim("op-3", b.base.string()));
  // The next tick returns "ok" and the count stays at one, so the completion refused with 500 was
  // not sent a second time.
  b.cloud.fail(b.complete_path("op-3"), 500, 1, "busy");
  EXPECT_EQ(b.tick_text(), "cloud request to " + b.cloud.base_url() + b.complete_path("op-3") +
                               " returned HTTP 500: busy");
  EXPECT_EQ(b.tick_text(), "ok");
  EXPECT_EQ(b.cloud.count(b.complete_path("op-3")), 1u);

  // An exception out of the operation: the join error, nothing posted.
  b.cloud.clear_log();
  b.queue_claim(list_claim("op-4", b.base.string()));
  // The runner throws instead of returning a completion. The tick reports the exception's text
  // after the join-error context and posts no completion.
  EXPECT_EQ(b.tick_text([](cloud_messages::ClaimDeviceFileOperationResponse) ->
                        cloud_messages::CompleteDeviceFileOperationRequest { throw std::runtime_error("boom"); }),
            "file operation task join error: boom");
  EXPECT_EQ(b.cloud.count(b.complete_path("op-4")), 0u);
}

// A 401 on the claim leads to one credential exchange and one repeated claim. The credential the
// fake cloud issued is saved to the bridge state file.
TEST(FileBridgeTest, ARejectedCredentialIsExchangedOnceAndTheClaimRepeated) {
  Bridge b;
  b.cloud.fail(b.claim_path, 401);
  EXPECT_EQ(b.tick_text(), "ok");
  const auto requests = b.cloud.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].status, 401);
  EXPECT_EQ(requests[1].kind, "exchange");
  EXPECT_EQ(requests[2].target, b.claim_path);
  EXPECT_EQ(requests[2].status, 204);
  auto state = cloud_link::load_cloud_bridge_state(b.config.cloud->bridge_state_path);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->device_credential, b.cloud.issued_credentials().at(0));
}

// Round-trips 300,000 bytes through the fake cloud: an upload claim writes blob.bin into the temp
// dir, a download claim reads it back, and the decoded download must match byte for byte.
TEST(FileBridgeTest, AnUploadThenADownloadGiveBackTheSameBytes) {
  Bridge b;
  std::string bytes;
  // Fills the buffer with byte values from 0 to 250, so the round trip carries far more than
  // printable text.
  for (unsigned i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>((i * 7919u) % 251u));
  b.queue_claim({{"operationId", "up"},
                 {"operation", "upload_file"},
                 {"mode", "full"},
                 {"path", b.base.string()},
                 {"fileName", "blob.bin"},
                 {"contentsBase64", base64_encode(bytes)},
                 {"contentType", "application/octet-stream"}});
  EXPECT_EQ(b.tick_text(), "ok");
  b.queue_claim({{"operationId", "down"}, {"operation", "download_file"}, {"mode", "full"},
                 {"path", (b.base / "blob.bin").string()}});
  EXPECT_EQ(b.tick_text(), "ok");

  const auto up = b.cloud.requests_to(b.complete_path("up"));
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(up[0].body)["state"], "succeeded");
  const auto down = b.cloud.requests_to(b.complete_path("down"));
  ASSERT_EQ(down.size(), 1u);
  const auto result = nlohmann::json::parse(down[0].body)["result"];
  EXPECT_EQ(result["fileName"], "blob.bin");
  EXPECT_EQ(result["byteCount"], bytes.size());
  auto back = base64_decode_strict(result["contentsBase64"].get<std::string>());
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value(), bytes);
}

}  // namespace
}  // namespace ov::shell_files

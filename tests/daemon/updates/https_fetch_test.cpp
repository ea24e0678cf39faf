// The manifest and artifact fetches against a real loopback HTTPS server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/digest.hpp"
#include "daemon/updates/artifact.hpp"
#include "daemon/updates/manifest.hpp"
#include "support/temp_dir.hpp"
#include "support/update_server.hpp"

namespace ov::updates {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ov::test::UpdateBlob;
using ov::test::UpdateServer;

// Five seconds is the deadline for every fetch here except the slow-server case, which uses one
// second against a 2.5 second reply delay.
constexpr std::chrono::seconds kHttpsTimeout{5};
// One component and no schemaVersion or channel, so a successful load also shows those fields may
// be left out.
const std::string kManifest = "{\"components\":[{\"component\":\"ov-ble\",\"latestVersion\":\"2.0.0\"}]}";

// Members are built in declaration order, and each one uses the one before it: the server is
// rooted in the temp directory, and the fetch settings trust that server's CA file. Reordering
// them would hand the server or the settings a member that is not built yet.
struct Https {
  ov::test::TempDir dir;
  UpdateServer server{dir.path()};
  UpdateFetchSettings fetch{server.ca_file()};

  // Passes no trust key, so an unsigned manifest loads at level unsigned. The fixture's fetch
  // settings let the loopback certificate be accepted.
  ManifestResult<LoadedUpdateManifest> manifest(const std::string& url,
                                                std::chrono::milliseconds timeout = kHttpsTimeout) const {
    return load_update_manifest(url, std::nullopt, timeout, fetch);
  }
  // The manifest source is always this server's /manifest.json under its default host name, so the
  // artifact URL is judged against that origin.
  DResult<std::string> artifact(const std::string& url) const {
    return load_update_artifact(server.url("/manifest.json"), url, kHttpsTimeout, fetch);
  }
};

// The names the client chose to send (the transport's Host and Connection aside).
std::vector<std::string> sent_names(const ov::test::UpdateRequestHead& head) { return head.header_names(); }

TEST(UpdateHttpsTest, ManifestFetchSendsAcceptThenUserAgent) {
  Https h;
  // UpdateBlob takes a status, a body and a content type, then optional extra headers and a reply
  // delay, as the later tests show.
  h.server.put("/manifest.json", UpdateBlob{200, kManifest, "application/json"});
  auto loaded = h.manifest(h.server.url("/manifest.json"));
  ASSERT_TRUE(loaded) << loaded.error().message;
  // No key was given, so the manifest loads as unsigned instead of failing.
  EXPECT_EQ(loaded->trust.level, "unsigned");
  EXPECT_EQ(loaded->manifest.components.at(0).latest_version, "2.0.0");

  auto requests = h.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/manifest.json");
  auto names = sent_names(requests[0]);
  // Accept-Encoding is dropped before the comparison, so the check holds whether or not the client
  // offers it. What remains must be exactly Accept followed by User-Agent.
  names.erase(std::remove(names.begin(), names.end(), "Accept-Encoding"), names.end());
  EXPECT_THAT(names, ElementsAre("Accept", "User-Agent"));
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "yelt-ov-daemon/0.1.0");
}

TEST(UpdateHttpsTest, ArtifactFetchSendsOnlyAUserAgentAndKeepsTheBytesAsServed) {
  Https h;
  // A gzip stream labelled as such: the bytes hashed must be the bytes served.
  const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x2a\xcd\x4b\xc9\x49\x55\x48\xaa\x2c\x49\x2d"
                       "\xe6\x02\x00\x70\xf2\x05\x15\x0d\x00\x00\x00",
                       33);
  // The Content-Encoding header invites the client to decompress the body. The equality and digest
  // checks below pass only if it does not.
  h.server.put("/bundles/setup-ui.tar.gz",
               UpdateBlob{200, gz, "application/gzip", {{"Content-Encoding", "gzip"}}});
  auto bytes = h.artifact(h.server.url("/bundles/setup-ui.tar.gz"));
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_EQ(bytes.value(), gz);
  // The digest is taken over the served bytes, so it matches only if nothing was decoded on the
  // way.
  EXPECT_TRUE(verify_update_artifact_sha256(bytes.value(), sha256_hex(gz)));

  auto requests = h.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Accept-Encoding is not filtered out here, so an artifact request must carry no header other
  // than User-Agent.
  EXPECT_THAT(sent_names(requests[0]), ElementsAre("User-Agent"));
  EXPECT_EQ(requests[0].header("User-Agent"), "yelt-ov-daemon/0.1.0");
}

TEST(UpdateHttpsTest, FailedFetches) {
  Https h;
  h.server.put("/gone.json", UpdateBlob{404, "no such manifest"});
  // The channel string alone is as long as the limit, so the whole body is over it; the error
  // quotes the limit as 1048576 bytes.
  h.server.put("/big.json", UpdateBlob{200, "{\"channel\": \"" + std::string(kUpdateManifestSizeLimit, 'x') + "\"}"});
  // The reply waits 2500 ms while this case's timeout is one second, so the fetch times out. Only
  // the prefix up to ': ' is checked, leaving the transport's wording of the timeout free.
  h.server.put("/slow.json", UpdateBlob{200, kManifest, "application/json", {}, std::chrono::milliseconds(2500)});
  const auto url = [&](const char* target) { return h.server.url(target); };
  const struct {
    std::string source;
    std::chrono::milliseconds timeout;
    std::string error;
  } cases[] = {
      {url("/gone.json"), kHttpsTimeout, "failed to fetch update manifest from " + url("/gone.json") +
                                        ": server replied with HTTP status 404"},
      {url("/big.json"), kHttpsTimeout, "failed to fetch update manifest from " + url("/big.json") +
                                       ": reply body exceeds the limit of 1048576 bytes"},
      {url("/slow.json"), std::chrono::seconds(1), "failed to fetch update manifest from " + url("/slow.json") + ": "},
  };
  // No transport failure carries a trust level, since the manifest was never read.
  for (const auto& c : cases) {
    auto loaded = h.manifest(c.source, c.timeout);
    ASSERT_FALSE(loaded) << c.source;
    EXPECT_THAT(loaded.error().message, StartsWith(c.error));
    EXPECT_EQ(loaded.error().trust_level, std::nullopt);
  }

  h.server.put("/gone.bin", UpdateBlob{500, "boom"});
  // Artifact errors are compared in full through display(), and a 500 reply gets the same status
  // wording as the manifest's 404.
  EXPECT_EQ(h.artifact(url("/gone.bin")).error().display(),
            "failed to fetch update artifact from " + url("/gone.bin") + ": server replied with HTTP status 500");
}

// Without fetch settings the client trusts only the system anchors. Those do not include the
// loopback server's CA, so the TLS handshake fails.
TEST(UpdateHttpsTest, OnlyTheSystemTrustAnchorsByDefault) {
  Https h;
  h.server.put("/manifest.json", kManifest);
  auto loaded = load_update_manifest(h.server.url("/manifest.json"), std::nullopt, kHttpsTimeout);
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().message, StartsWith("failed to fetch update manifest from " + h.server.url("/manifest.json")));
  // The server records no request because the failure comes before any HTTP is sent.
  EXPECT_TRUE(h.server.requests().empty());
}

TEST(UpdateHttpsTest, RedirectsOnlyToTheSameOrigin) {
  Https h;
  h.server.put("/v2/manifest.json", kManifest);
  h.server.put("/v2/ov-ble", "program bytes");
  // An absolute URL with the same scheme, host and port is followed after a 301.
  h.server.redirect("/manifest.json", h.server.url("/v2/manifest.json"), 301);
  // A relative location is resolved against the current URL and followed after a 307.
  h.server.redirect("/latest/ov-ble", "/v2/ov-ble", 307);
  auto followed = h.manifest(h.server.url("/manifest.json"));
  ASSERT_TRUE(followed) << followed.error().message;
  auto artifact = h.artifact(h.server.url("/latest/ov-ble"));
  ASSERT_TRUE(artifact) << artifact.error().display();
  EXPECT_EQ(artifact.value(), "program bytes");

  // This is the same server reached through its IP address. Scheme and port are the same but the
  // host differs, so it is a different origin.
  const std::string other_host = h.server.url("/v2/manifest.json", UpdateServer::Host::ip);
  // Plain http to the same host name and port; the scheme alone makes it a different origin.
  const std::string plain = "http://localhost:" + std::to_string(h.server.port()) + "/v2/manifest.json";
  h.server.redirect("/to-ip.json", other_host);
  h.server.redirect("/to-http.json", plain);
  // A redirect to itself never ends, so the client stops with too many redirects instead of
  // looping.
  h.server.redirect("/loop.json", "/loop.json");
  const struct {
    std::string target;
    std::string reason;
  } cases[] = {
      {"/to-ip.json", "redirect to " + other_host + " refused: not the same scheme, host and port"},
      {"/to-http.json", "redirect to " + plain + " refused: not the same scheme, host and port"},
      {"/loop.json", "too many redirects"},
  };
  for (const auto& c : cases) {
    auto loaded = h.manifest(h.server.url(c.target));
    ASSERT_FALSE(loaded) << c.target;
    EXPECT_THAT(loaded.error().message,
                StartsWith("failed to fetch update manifest from " + h.server.url(c.target) + ": " + c.reason));
  }
  // Artifact fetches apply the same origin rule to redirects as manifest fetches do.
  h.server.redirect("/away/ov-ble", h.server.url("/v2/ov-ble", UpdateServer::Host::ip));
  EXPECT_EQ(h.artifact(h.server.url("/away/ov-ble")).error().display(),
            "failed to fetch update artifact from " + h.server.url("/away/ov-ble") + ": redirect to " +
                h.server.url("/v2/ov-ble", UpdateServer::Host::ip) + " refused: not the same scheme, host and port");
  // No request ever reached the other origin's name or plain HTTP.
  for (const auto& r : h.server.requests()) EXPECT_NE(r.header("Host"), "127.0.0.1:" + std::to_string(h.server.port()));
}

TEST(UpdateHttpsTest, PlainHttpIsRefusedBeforeAnyConnection) {
  Https h;
  h.server.put("/manifest.json", kManifest);
  const std::string plain = "http://127.0.0.1:" + std::to_string(h.server.port()) + "/manifest.json";
  auto loaded = h.manifest(plain);
  ASSERT_FALSE(loaded);
  // The manifest and artifact refusals word the source differently, and the manifest refusal
  // carries no trust level.
  EXPECT_EQ(loaded.error().message, "remote update manifest source " + plain + " must use https");
  EXPECT_EQ(loaded.error().trust_level, std::nullopt);
  EXPECT_EQ(load_update_artifact(h.server.url("/manifest.json"), plain, kHttpsTimeout, h.fetch).error().display(),
            "remote artifact source " + plain + " must use https");
  // Both refusals happen before any connection is made, so the server saw nothing.
  EXPECT_TRUE(h.server.requests().empty());
}

TEST(UpdateHttpsTest, ArtifactsComeOnlyFromTheManifestsOrigin) {
  Https h;
  h.server.put("/ov-ble", "program bytes");
  const std::string elsewhere = h.server.url("/ov-ble", UpdateServer::Host::ip);
  // The origin check runs on the URLs alone, so a different host name is refused before any
  // request is made.
  EXPECT_EQ(h.artifact(elsewhere).error().display(),
            "artifact source " + elsewhere + " must share the same origin as manifest source " +
                h.server.url("/manifest.json"));
  EXPECT_TRUE(h.server.requests().empty());
}

TEST(UpdateHttpsTest, ASignedManifestOverHttpsVerifies) {
  Https h;
  ov::test::Ed25519TestKey key;
  key.write_public_key_file(h.dir.path() / "trust.pub");
  // The envelope is signed with key id prod, and the matching public key file sits in the
  // fixture's temp directory.
  h.server.put("/manifest.json", ov::test::signed_envelope(kManifest, key.sign(kManifest), "ed25519", "prod"));
  auto loaded = load_update_manifest(h.server.url("/manifest.json"), (h.dir.path() / "trust.pub").string(), kHttpsTimeout,
                                     h.fetch);
  ASSERT_TRUE(loaded) << loaded.error().message;
  // A key file plus a valid signature gives level verified, and the summary names the envelope's
  // key id.
  EXPECT_EQ(loaded->trust.level, "verified");
  EXPECT_EQ(loaded->trust.summary, "Verified signed update manifest with key prod.");
}

}  // namespace
}  // namespace ov::updates

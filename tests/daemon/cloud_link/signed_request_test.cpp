/*
 * Tests the helpers that build, sign and check device requests to the cloud: URL joining,
 * path-segment encoding, SHA-256 and request signatures against fixed vectors, nonces in their
 * random and fallback forms, and timestamps. It then checks how transport and HTTP outcomes become
 * CloudRequestError messages and statuses, and which URLs are refused for plain HTTP. Finally it
 * posts signed bodies to a loopback FakeCloud, whose recorded requests show the headers, the
 * target and any rejection. The only state the tests share is the process-wide nonce counter,
 * which is why the fallback test searches for its value instead of expecting it.
 */
#include "daemon/cloud_link/signed_request.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <unistd.h>

#include <set>

#include "support/cloud_fixture.hpp"

namespace ov::cloud_link {
namespace {

using ov::test::FakeCloud;
using ov::test::FakeReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

TEST(CloudEndpointUrlTest, JoinTable) {
  struct Case {
    const char* base;
    const char* path;
    const char* url;
  } cases[] = {
      {"https://cloud.example", "/api/v1/devices/register", "https://cloud.example/api/v1/devices/register"},
      {"https://cloud.example/", "/api/v1/devices/register", "https://cloud.example/api/v1/devices/register"},
      {"https://cloud.example///", "/api/v1/devices/register", "https://cloud.example/api/v1/devices/register"},
      {"https://cloud.example/base", "/x", "https://cloud.example/base/x"},
      {"///", "/x", "/x"},
      {"https://cloud.example", "x", "https://cloud.examplex"},
      {"https://cloud.example", "https://other.example/ex", "https://other.example/ex"},
      {"https://cloud.example", "http://127.0.0.1/ex", "http://127.0.0.1/ex"},
      {"https://cloud.example", "HTTPS://other.example/ex", "https://cloud.exampleHTTPS://other.example/ex"},
  };
  // The base and path are streamed into the failure message because the loop gives no other way to
  // tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(cloud_endpoint_url(c.base, c.path), c.url) << c.base << " + " << c.path;
}

// Only letters, digits and "-._~" pass through. Every other byte becomes %XX in uppercase hex, one
// escape per byte, so the two-byte UTF-8 "é" becomes "%C3%A9". ".." stays unchanged because both
// of its characters are unreserved.
TEST(PathSegmentTest, EncodesEverythingButUnreserved) {
  EXPECT_EQ(encode_path_segment("Ab9-._~"), "Ab9-._~");
  EXPECT_EQ(encode_path_segment("a/b?c#d e%"), "a%2Fb%3Fc%23d%20e%25");
  EXPECT_EQ(encode_path_segment("\r\n\xC3\xA9"), "%0D%0A%C3%A9");
  EXPECT_EQ(encode_path_segment(".."), "..");
  // The id is encoded as a single segment, so "dev/1" turns into "dev%2F1" and cannot add a path
  // level. The suffix is appended without encoding.
  EXPECT_EQ(device_api_path("dev/1", "/telemetry"), "/api/v1/devices/dev%2F1/telemetry");
}

// Expected values computed with python3's hmac module and checked with `openssl dgst
// -sha256 -hmac`.
TEST(RequestSignatureTest, FixedVectors) {
  // Digests are printed as 64 uppercase hex digits. The empty input still produces a digest rather
  // than an error.
  EXPECT_EQ(sha256_upper_hex("{}"), "44136FA355B3678A1146AD16F7E8649E94FB4FC21FE77E8310C060F61CAAFF8A");
  EXPECT_EQ(sha256_upper_hex(""), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  EXPECT_EQ(compute_request_signature("device-secret", "/api/v1/devices/dev-1/telemetry",
                                      "44136FA355B3678A1146AD16F7E8649E94FB4FC21FE77E8310C060F61CAAFF8A",
                                      "00112233445566778899aabbccddeeff", "1700000000"),
            "007EA9561099B94065D65A8D988A85BF37C1554870BF8AF31602B2AAC418B8DD");
  // The key is the trimmed credential; a full URL as path is signed as it is; the hash
  // may come in lower case and with spaces around the parts.
  EXPECT_EQ(compute_request_signature("  spaced-cred  ", " https://cloud.example/api/v1/devices/d/jobs/claim-next",
                                      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 ",
                                      " ffeeddccbbaa99887766554433221100", "0 "),
            "C1D23C9C26651823E7EB3F08DE9BD28DDA22CE425639BF99357C8FCA4360274D");
  // An empty credential is still accepted as an HMAC key and yields a signature.
  EXPECT_EQ(compute_request_signature("", "/api/v1/devices/dev-1/jobs/claim-next",
                                      "44136FA355B3678A1146AD16F7E8649E94FB4FC21FE77E8310C060F61CAAFF8A",
                                      "0123456789abcdef0123456789abcdef", "42"),
            "32DA2A9BFEF332154C618E35315E94C61050A04B2FE124F12F11D6C8AEFA13D2");
}

// A nonce is 16 bytes written as 32 lowercase hex digits. Two calls in a row must give different
// values.
TEST(NonceTest, RandomAndFallbackForms) {
  std::string nonce = generate_nonce();
  EXPECT_THAT(nonce, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(nonce, generate_nonce());

  // Without a readable random source the fallback still differs call to call within a
  // second: the process-wide counter is part of what is hashed.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    // A path that cannot be opened forces the fallback form on every call.
    std::string n = generate_nonce_from("/nonexistent/urandom");
    EXPECT_THAT(n, MatchesRegex("[0-9a-f]{32}"));
    seen.insert(n);
  }
  // 50 distinct values from the same process within about one second show that the counter alone
  // keeps the calls apart.
  EXPECT_EQ(seen.size(), 50u);
  // A source that runs dry before 16 bytes falls back too.
  EXPECT_THAT(generate_nonce_from("/dev/null"), MatchesRegex("[0-9a-f]{32}"));
}

// The fallback is the first 16 bytes of SHA-256 over big-endian (Unix seconds: 8 bytes,
// process id: 4 bytes, counter before its increment: 8 bytes). The counter is shared by the
// whole test program, so the expected value is searched over the seconds around the call
// and the counter values the program can have reached.
TEST(NonceTest, FallbackHashesSecondsPidAndCounter) {
  // The clock is read in whole Unix seconds, the same unit the fallback hashes.
  auto now = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  // The before and after readings bracket both calls, so the seconds that were hashed lie in
  // [before, after].
  const std::uint64_t before = now();
  const std::string first = generate_nonce_from("/nonexistent/urandom");
  const std::string second = generate_nonce_from("/nonexistent/urandom");
  const std::uint64_t after = now();

  // This rebuilds the 20-byte input: bytes 0-7 hold the seconds, bytes 8-11 the pid and bytes
  // 12-19 the counter, each most significant byte first. For seconds = 1, input[7] is 1 and
  // input[0..6] are 0. It then writes the first 16 digest bytes as lowercase hex, high nibble
  // first, so a byte of 0xA5 becomes "a5".
  auto expected = [](std::uint64_t seconds, std::uint64_t counter) {
    unsigned char input[20];
    for (int i = 0; i < 8; ++i) input[i] = static_cast<unsigned char>(seconds >> (56 - 8 * i));
    const auto pid = static_cast<std::uint32_t>(::getpid());
    for (int i = 0; i < 4; ++i) input[8 + i] = static_cast<unsigned char>(pid >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i) input[12 + i] = static_cast<unsigned char>(counter >> (56 - 8 * i));
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(input, sizeof input, digest);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
      out.push_back(digits[digest[i] >> 4]);
      out.push_back(digits[digest[i] & 15]);
    }
    return out;
  };
  std::optional<std::uint64_t> counter_of_first;
  // The search stops at the first match. The 100000 bound on the counter covers however many
  // fallback nonces earlier tests in this program may have used.
  for (std::uint64_t seconds = before; seconds <= after && !counter_of_first; ++seconds) {
    for (std::uint64_t counter = 0; counter < 100000; ++counter) {
      if (expected(seconds, counter) == first) {
        counter_of_first = counter;
        // The second call must use the next counter value. If the clock ticked between the two
        // calls, it may also fall in the following second.
        EXPECT_TRUE(expected(seconds, counter + 1) == second || expected(seconds + 1, counter + 1) == second);
        break;
      }
    }
  }
  // The nonce is printed on failure so a miss can be checked by hand.
  EXPECT_TRUE(counter_of_first) << first;
}

TEST(TimestampTest, DecimalSecondsWithoutLeadingZeros) {
  std::string ts = signed_request_timestamp_now();
  // The pattern rules out a sign, a fraction and leading zeros. The next check allows 2 seconds of
  // clock drift across the call.
  EXPECT_THAT(ts, MatchesRegex("[1-9][0-9]*"));
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::llabs(std::stoll(ts) - now), 2);
}

// Only the status and body are set; every other HttpResponse field keeps its default.
HttpResponse reply(std::uint16_t status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A transport error becomes "failed: <reason>" with no status. An error status becomes "returned
// HTTP N: <body>" with the status kept. A body longer than 160 characters is cut to 160 and gets
// "..."; a body of exactly 160 is kept whole. In the 400 row, 200 letters plus "é" are cut to the
// first 160 letters.
TEST(CloudResponseTest, ErrorMappingTable) {
  const std::string url = "https://cloud.example/api/v1/devices/d/telemetry";
  std::string html(500, 'h');
  struct Case {
    HttpOutcome outcome;
    std::string message;
    std::optional<std::uint16_t> status;
  } cases[] = {
      {Err(HttpError{"Connection refused"}), "cloud request to " + url + " failed: Connection refused", std::nullopt},
      {reply(401, html), "cloud request to " + url + " returned HTTP 401: " + std::string(160, 'h') + "...", 401},
      {reply(500, "oops"), "cloud request to " + url + " returned HTTP 500: oops", 500},
      {reply(403, ""), "cloud request to " + url + " returned HTTP 403: ", 403},
      {reply(404, std::string(160, 'x')), "cloud request to " + url + " returned HTTP 404: " + std::string(160, 'x'),
       404},
      // A body that is not text counts as empty.
      {reply(502, "\xff\xfe<html>"), "cloud request to " + url + " returned HTTP 502: ", 502},
      // Cut by characters, not bytes.
      {reply(400, std::string(200, 'a') + "\xC3\xA9"),
       "cloud request to " + url + " returned HTTP 400: " + std::string(160, 'a') + "...", 400},
  };
  for (auto& c : cases) {
    auto mapped = check_cloud_response(c.outcome, url);
    ASSERT_FALSE(mapped) << c.message;
    EXPECT_EQ(mapped.error().message, c.message);
    EXPECT_EQ(mapped.error().http_status, c.status);
    // Converting to the daemon error keeps the message text unchanged.
    EXPECT_EQ(mapped.error().to_daemon_error().display(), c.message);
  }
  // 200, 204, 302 and 399 all count as success. The no-content reader ignores the body even when
  // it is not JSON.
  for (std::uint16_t ok : {200, 204, 302, 399}) {
    EXPECT_TRUE(check_cloud_response(reply(ok, ""), url));
    EXPECT_TRUE(read_no_content_cloud_response(reply(ok, "not json"), url));
  }
  auto no_content = read_no_content_cloud_response(reply(401, "no"), url);
  ASSERT_FALSE(no_content);
  EXPECT_EQ(no_content.error().http_status, 401);
  EXPECT_EQ(cloud_decode_error(url, "EOF while parsing a value at line 1 column 0").message,
            "failed to decode cloud response from " + url + ": EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(cloud_serialize_error(url, "bad").message, "failed to serialize cloud request body for " + url + ": bad");
  // Only 401 and 403 count as credential rejections; 404 and a missing status do not.
  EXPECT_TRUE((CloudRequestError{"", 401}).is_credential_rejection());
  EXPECT_TRUE((CloudRequestError{"", 403}).is_credential_rejection());
  EXPECT_FALSE((CloudRequestError{"", 404}).is_credential_rejection());
  EXPECT_FALSE((CloudRequestError{"", std::nullopt}).is_credential_rejection());
}

TEST(CloudUrlRuleTest, PlainHttpOnlyToLoopback) {
  for (const char* allowed : {"https://cloud.example/x", "HTTPS://cloud.example/x", "http://127.0.0.1:8080/x",
                              "http://127.200.3.4/x", "http://localhost/x", "http://[::1]:9/x", "HtTp://localhost/x"}) {
    EXPECT_EQ(cloud_url_refusal(allowed), std::nullopt) << allowed;
  }
  for (const char* refused : {"http://cloud.example/x", "http://10.0.0.1/x", "http://128.0.0.1/x",
                              "http://localhost.evil.example/x", "http://[::2]/x", "http://[::ffff:127.0.0.1]/x",
                              "ftp://127.0.0.1/x"}) {
    EXPECT_EQ(cloud_url_refusal(refused), "plain HTTP is only allowed to a loopback address") << refused;
  }
  // Without a scheme libcurl would go over plain HTTP; such a base is refused by the same
  // rule. Only an https URL that libcurl cannot parse keeps libcurl's own reason.
  for (const char* no_scheme : {"cloud.example/x", "not a url", "//cloud.example/x", ""}) {
    EXPECT_EQ(cloud_url_refusal(no_scheme), "plain HTTP is only allowed to a loopback address") << no_scheme;
  }
  // An https URL with no host is still refused, but with libcurl's parse reason rather than the
  // plain-HTTP text.
  auto broken_https = cloud_url_refusal("https://");
  ASSERT_TRUE(broken_https);
  EXPECT_NE(*broken_https, "plain HTTP is only allowed to a loopback address");
}

// A "/" is added to the fixture's base so every post also goes through trailing-slash trimming.
CloudSyncConfig config_for(const FakeCloud& cloud) {
  CloudSyncConfig c = ov::test::fake_cloud_config(cloud, "/nonexistent");
  c.api_base_url += "/";
  return c;
}

// The credential is registered and sent with its surrounding spaces. The fake still verifies the
// signature, which uses the trimmed credential as its key.
TEST(PostSignedBodyTest, FakeCloudAcceptsTheSignature) {
  FakeCloud cloud;
  cloud.accept_credential(" cred-1 ");
  auto config = config_for(cloud);
  auto reply = post_signed_body(config, cloud.device_path("/telemetry"), "{\"health\":\"healthy\"}", " cred-1 ");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  auto seen = cloud.requests().at(0);
  EXPECT_EQ(seen.rejection, "");
  // The header order is fixed, so adding or reordering headers breaks this check.
  EXPECT_THAT(seen.header_names(),
              ElementsAre("Accept", "Content-Type", "X-Yelt-Device-Credential", "X-Yelt-Device-Signature",
                          "X-Yelt-Device-Nonce", "X-Yelt-Device-Timestamp", "User-Agent"));
  // The header carries the credential untrimmed, exactly as it was passed.
  EXPECT_EQ(seen.header("X-Yelt-Device-Credential"), " cred-1 ");
  EXPECT_EQ(seen.body, "{\"health\":\"healthy\"}");

  // Encoded identifiers are signed and sent in their encoded form.
  auto odd = post_signed_body(config, device_api_path("dev 1/..", "/jobs/claim-next"), "{}", " cred-1 ");
  ASSERT_TRUE(odd) << odd.error().message;
  EXPECT_EQ(odd->status, 204);
  // The target keeps its percent-encoding, with the space as %20, the slash as %2F and ".."
  // unchanged. The empty rejection shows the fake checked the signature over this same encoded
  // path.
  EXPECT_EQ(cloud.requests().at(1).target, "/api/v1/devices/dev%201%2F../jobs/claim-next");
  EXPECT_EQ(cloud.requests().at(1).rejection, "");
}

TEST(PostSignedBodyTest, RejectionsCarryTheStatus) {
  FakeCloud cloud;
  auto config = config_for(cloud);
  // No credential was accepted yet, so the fake answers 401 and its body ends up in the message.
  auto unknown = post_signed_body(config, cloud.device_path("/telemetry"), "{}", "nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().http_status, 401);
  EXPECT_EQ(unknown.error().message, "cloud request to " + cloud.base_url() +
                                         "/api/v1/devices/device-1/telemetry returned HTTP 401: unknown device credential");

  cloud.accept_credential("cred-1");
  cloud.fail(cloud.device_path("/telemetry"), 500, 1, "down");
  auto down = post_signed_body(config, cloud.device_path("/telemetry"), "{}", "cred-1");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().http_status, 500);

  // A 1-second timeout against a 2.5-second delay yields a transport failure with no HTTP status.
  config.request_timeout = Seconds(1);
  cloud.delay(cloud.device_path("/telemetry"), std::chrono::milliseconds(2500));
  auto slow = post_signed_body(config, cloud.device_path("/telemetry"), "{}", "cred-1");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().http_status, std::nullopt);
  EXPECT_THAT(slow.error().message, HasSubstr(" failed: "));
}

TEST(PostSignedBodyTest, RefusesPlainHttpAndForeignRedirects) {
  CloudSyncConfig remote;
  remote.api_base_url = "http://cloud.example";
  // The refusal happens before any request is sent and uses the same "failed:" shape as a
  // transport error, with no status.
  auto refused = post_signed_body(remote, "/api/v1/devices/d/telemetry", "{}", "cred");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "cloud request to http://cloud.example/api/v1/devices/d/telemetry failed: plain HTTP is only allowed to a "
            "loopback address");
  EXPECT_EQ(refused.error().http_status, std::nullopt);

  FakeCloud cloud;
  FakeCloud elsewhere;
  cloud.accept_credential("cred-1");
  elsewhere.accept_credential("cred-1");
  // The 307 points to a second FakeCloud on another port, which is a different origin.
  cloud.set_reply(cloud.device_path("/telemetry"),
                  FakeReply{307, "", "text/plain", {{"Location", elsewhere.base_url() + "/api/v1/devices/device-1/telemetry"}}, {}, {}});
  auto redirected = post_signed_body(config_for(cloud), cloud.device_path("/telemetry"), "{}", "cred-1");
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().http_status, std::nullopt);
  EXPECT_THAT(redirected.error().message, HasSubstr("refused: not the same scheme, host and port"));
  // Zero requests at the other cloud show that the signed headers never followed the redirect.
  EXPECT_EQ(elsewhere.requests().size(), 0u);
}

}  // namespace
}  // namespace ov::cloud_link

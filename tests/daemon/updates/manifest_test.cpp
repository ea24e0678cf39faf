/*
 * Exercises the manifest side of updates: how version strings are split into numeric parts and
 * compared, how the JSON readers take manifests and signed envelopes in object or positional array
 * form, and which trust level or error load_update_manifest reports with and without a trust key.
 * Manifests are read from local files written by the ManifestFiles fixture. That fixture keeps one
 * key file and one manifest path, and each loop case overwrites the manifest the last one wrote.
 * Later tests cover key file validation, the order in which envelope checks fail, how sources are
 * classed as remote or local, and the size limit on local files.
 */
#include "daemon/updates/manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "daemon/updates/update_test_files.hpp"
#include "support/temp_dir.hpp"
#include "support/update_server.hpp"

namespace ov::updates {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace test_files;
using ov::test::Ed25519TestKey;
using ov::test::signed_envelope;

constexpr std::chrono::seconds kFetchTimeout{2};
// The extra field is unknown to the reader and is simply ignored on load. The sha256 value is
// short because nothing in these tests checks digests.
const std::string kManifestText =
    "{\"schemaVersion\":1,\"channel\":\"stable\",\"components\":[{\"component\":\"ov-daemon\","
    "\"latestVersion\":\"0.2.0\",\"sha256\":\"ab\",\"extra\":true}]}";

TEST(VersionRulesTest, PartsNewerAndMatching) {
  const struct {
    const char* text;
    std::vector<std::uint64_t> parts;
  } parts[] = {
      {"1.2.3", {1, 2, 3}},
      {"release 2.0-rc1", {2, 0, 1}},
      {"ov-daemon 0.1.0", {0, 1, 0}},
      {"007", {7}},
      {"beta", {}},
      {"", {}},
      {"99999999999999999999.1", {1}},
      {"3.18446744073709551615.18446744073709551616.4", {3, 18446744073709551615u, 4}},
      {"1\xd9\xa3" "2", {1, 2}},  // an Arabic-Indic digit separates runs
  };
  // Parts are maximal runs of ASCII digits. A run too large for 64 bits is dropped whole, while
  // 18446744073709551615 still fits and is kept, as the long case shows.
  for (const auto& c : parts) EXPECT_EQ(version_parts(c.text), c.parts) << c.text;

  const struct {
    const char* candidate;
    const char* current;
    bool newer;
  } newer[] = {
      {"1.10", "1.9", true},      {"1.2.1", "1.2", true},   {"1.2.0", "1.2", false}, {"1.2", "1.2.0", false},
      {"2", "1.9.9", true},       {"beta", "1.0", false},   {"1.0", "beta", false},  {"1.9", "1.10", false},
      {"1.10.0", "ov-daemon 1.9.3", true},
  };
  // Missing trailing parts count as zero, so 1.2.0 and 1.2 are equal and neither is newer. A text
  // with no digits is never newer, and nothing is newer than it.
  for (const auto& c : newer) EXPECT_EQ(version_is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;

  const struct {
    const char* reported;
    const char* expected;
    bool matches;
  } matches[] = {
      {"ov-daemon 0.1.0", "0.1.0", true},
      {"ov-daemon 0.1.0 build 7", "0.1.0", false},
      {"ov-daemon 1.2", "1.2.0", false},
      {"ok", "", false},
      {"v007.1", "7.1", true},
  };
  // Matching compares part lists exactly, with no zero padding: 1.2 does not match 1.2.0 even
  // though neither is newer. An expected text with no parts matches nothing, and leading zeros
  // vanish, so v007.1 matches 7.1.
  for (const auto& c : matches) {
    EXPECT_EQ(version_matches_expected(c.reported, c.expected), c.matches) << c.reported << " vs " << c.expected;
  }
}

TEST(ManifestRecordsTest, ReadersAcceptObjectsAndArraysAndRefuseTheRest) {
  // Each reader takes either a JSON object keyed by field name or an array holding the fields by
  // position.
  auto manifest = [](const std::string& text) { return json::from_text<UpdateManifest>(text); };
  auto ok = manifest(kManifestText);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->schema_version, 1);
  ASSERT_EQ(ok->components.size(), 1u);
  EXPECT_EQ(ok->components[0].latest_version, "0.2.0");
  // Optional fields absent from the object read back as empty optionals.
  EXPECT_EQ(ok->components[0].artifact_url, std::nullopt);

  // An empty object is a valid manifest with no components.
  auto empty = manifest("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->components.empty());
  auto arrays = manifest("[null, 5, null, [[\"setup-ui\", \"1\", null, null, null, \"n\"]]]");
  ASSERT_TRUE(arrays) << arrays.error().display();
  EXPECT_EQ(arrays->components.at(0).notes, "n");
  // A three-element array is accepted, while the two-element one below is refused for its length.
  EXPECT_TRUE(manifest("[1, 2, \"beta\"]"));

  const struct {
    std::string text;
    const char* error;
  } bad[] = {
      {"{\"components\": null}", "invalid type: null, expected a sequence"},
      {"{\"channel\": \"a\", \"channel\": \"b\"}", "duplicate field `channel`"},
      {"{} x", "trailing characters"},
      {"{\"schemaVersion\": 70000}", "invalid value: integer `70000`, expected u16"},
      {"{\"components\": [{\"component\": \"ov-daemon\"}]}", "missing field `latestVersion`"},
      {"\"text\"", "expected struct UpdateManifest"},
      {"[1, 2]", "invalid length 2, expected struct UpdateManifest with 4 elements"},
      {"{\"components\": [[\"a\", \"1\"]]}", "expected struct UpdateManifestComponent with 6 elements"},
  };
  // Each error is matched as a substring, so only its core wording is pinned.
  for (const auto& c : bad) {
    auto r = manifest(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_THAT(r.error().display(), HasSubstr(c.error)) << c.text;
  }

  // The positional envelope has four slots; the third may be null and the fourth is the key id.
  auto envelope = json::from_text<SignedUpdateManifestEnvelope>("[\"cA==\", \"c2ln\", null, \"k\"]");
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->key_id, "k");
  auto short_envelope = json::from_text<SignedUpdateManifestEnvelope>("[\"cA==\", \"c2ln\"]");
  ASSERT_FALSE(short_envelope);
  EXPECT_THAT(short_envelope.error().display(), HasSubstr("struct SignedUpdateManifestEnvelope with 4 elements"));
  // A payload given as a number instead of a string is refused.
  auto not_text = json::from_text<SignedUpdateManifestEnvelope>("{\"payload\": 1, \"signature\": \"\"}");
  ASSERT_FALSE(not_text);
}

// A manifest source and key in a temp directory.
struct ManifestFiles {
  ov::test::TempDir dir;
  // Its public key is written to key_path() at construction, and it signs the cases meant to
  // verify.
  Ed25519TestKey key;
  // Never written to the key file, so signatures made with it must fail verification.
  Ed25519TestKey other;

  ManifestFiles() { key.write_public_key_file(key_path()); }
  std::string key_path() const { return (dir.path() / "trust.pub").string(); }
  // The file name never changes, so each call replaces the previous manifest and returns the same
  // path.
  std::string source(const std::string& content) const {
    write_file(dir.path() / "manifest.json", content);
    return (dir.path() / "manifest.json").string();
  }
};

// Each document is loaded twice, first with no key and then with key_path(), and both outcomes are
// checked against the table.
TEST(ManifestTrustTest, LevelsWithAndWithoutAKey) {
  ManifestFiles f;
  const std::string b64 = base64_encode(kManifestText);
  const std::string good = f.key.sign(kManifestText);
  // Among the cases, the algorithm name is matched without regard to case but is never trimmed, so
  // ED25519 verifies while '' and ' ed25519' are refused. A signature over the base64 text fails
  // because verification covers the decoded payload bytes. A 63-byte signature fails on length.
  const struct {
    const char* label;
    std::string document;
    const char* without_key;  // level, or the start of the message (with its trust level below)
    // Null means the keyless load succeeds and without_key is its trust level; otherwise this is
    // the trust level the keyless error carries.
    const char* without_key_failure_level;
    // Either verified, or the start of the error the keyed load must fail with.
    const char* with_key;
  } cases[] = {
      {"plain", kManifestText, "unsigned", nullptr,
       "signed update manifest verification is enabled, but the manifest is not a valid signed envelope: missing "
       "field `payload`"},
      {"good envelope", signed_envelope(kManifestText, good, "ed25519", "k1"), "signature-unverified", nullptr,
       "verified"},
      {"array envelope", "[\"" + b64 + "\", \"" + base64_encode(good) + "\", null, \"k1\"]", "signature-unverified",
       nullptr, "verified"},
      {"garbage signature",
       "{\"payload\": \"" + b64 + "\", \"signature\": \"not base64!\", \"keyId\": \"k1\"}", "signature-unverified",
       nullptr, "failed to decode update manifest signature: "},
      {"short signature", signed_envelope(kManifestText, good.substr(0, 63), "ed25519", "k1"), "signature-unverified", nullptr,
       "invalid update manifest signature length: "},
      {"payload not base64", "{\"payload\": \"e30\", \"signature\": \"!\", \"algorithm\": \"rsa\"}",
       "failed to decode signed update manifest payload: ", "rejected", "unsupported update manifest signature algorithm 'rsa'"},
      {"payload not base64, no algorithm", "{\"payload\": \"e30\", \"signature\": \"!\"}",
       "failed to decode signed update manifest payload: ", "rejected",
       "failed to decode signed update manifest payload: "},
      {"signed over its base64 text", signed_envelope(kManifestText, f.key.sign(b64), "ed25519", "k1"),
       "signature-unverified", nullptr, "update manifest signature verification failed: "},
      {"other key", signed_envelope(kManifestText, f.other.sign(kManifestText), "ed25519", "k1"), "signature-unverified",
       nullptr, "update manifest signature verification failed: "},
      {"ED25519", signed_envelope(kManifestText, good, "ED25519", "k1"), "signature-unverified", nullptr, "verified"},
      {"empty algorithm", signed_envelope(kManifestText, good, "", "k1"), "signature-unverified", nullptr,
       "unsupported update manifest signature algorithm ''"},
      {"padded algorithm", signed_envelope(kManifestText, good, " ed25519", "k1"), "signature-unverified", nullptr,
       "unsupported update manifest signature algorithm ' ed25519'"},
      {"payload not a manifest", signed_envelope("[]", f.key.sign("[]"), "ed25519", "k1"),
       "failed to decode signed update manifest payload from ", "signature-unverified",
       "failed to decode verified update manifest payload: "},
      {"neither", "{\"components\": 5}", "failed to decode update manifest from ", "unsigned",
       "signed update manifest verification is enabled, but the manifest is not a valid signed envelope: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string source = f.source(c.document);

    // Without a key the signature is never checked, so any well-formed envelope loads as
    // signature-unverified. Only failures to decode the payload or the document make the load
    // fail, and each carries its own trust level.
    auto keyless = load_update_manifest(source, std::nullopt, kFetchTimeout);
    if (c.without_key_failure_level) {
      ASSERT_FALSE(keyless);
      EXPECT_THAT(keyless.error().message, StartsWith(c.without_key));
      EXPECT_EQ(keyless.error().trust_level, c.without_key_failure_level);
    } else {
      ASSERT_TRUE(keyless) << keyless.error().message;
      EXPECT_EQ(keyless->trust.level, c.without_key);
      EXPECT_EQ(keyless->trust_key, std::nullopt);
      EXPECT_EQ(keyless->manifest.components.at(0).component, "ov-daemon");
      // A successful keyless load always carries exactly one warning, and its wording depends on
      // whether an envelope was found.
      ASSERT_EQ(keyless->trust.warnings.size(), 1u);
      if (keyless->trust.level == "signature-unverified") {
        EXPECT_EQ(keyless->trust.signing_key_id, "k1");
        EXPECT_EQ(keyless->trust.summary,
                  "Signed update manifest was loaded without signature verification because no trust key is "
                  "configured.");
        EXPECT_EQ(keyless->trust.warnings[0],
                  "Manifest signature was not verified because YELT_OSTREL_UPDATE_TRUST_PUBLIC_KEY_PATH is unset.");
      } else {
        EXPECT_EQ(keyless->trust.signing_key_id, std::nullopt);
        EXPECT_EQ(keyless->trust.summary, "Unsigned update manifest was loaded because no trust key is configured.");
        EXPECT_EQ(keyless->trust.warnings[0],
                  "Manifest signature verification is disabled until YELT_OSTREL_UPDATE_TRUST_PUBLIC_KEY_PATH is "
                  "configured.");
      }
    }

    // With a key, every outcome other than verified is an error at level rejected. That includes a
    // plain manifest that would have loaded as unsigned without a key.
    auto keyed = load_update_manifest(source, f.key_path(), kFetchTimeout);
    if (std::string(c.with_key) == "verified") {
      ASSERT_TRUE(keyed) << keyed.error().message;
      // A verified load has no warnings and records the envelope's key id.
      EXPECT_EQ(keyed->trust, (ManifestTrust{"verified", "Verified signed update manifest with key k1.", {}, "k1"}));
      ASSERT_TRUE(keyed->trust_key);
      // The returned key holds the raw decoded bytes, not the base64 text of the file.
      EXPECT_EQ(std::string(keyed->trust_key->bytes.begin(), keyed->trust_key->bytes.end()), f.key.public_key());
      EXPECT_EQ(keyed->manifest.components.at(0).latest_version, "0.2.0");
    } else {
      ASSERT_FALSE(keyed);
      EXPECT_THAT(keyed.error().message, StartsWith(c.with_key));
      EXPECT_EQ(keyed.error().trust_level, "rejected");
    }
  }
}

// An absent key id drops the 'with key' clause, but an empty or blank id is still quoted, so
// presence alone decides. These envelopes have no algorithm field and still verify.
TEST(ManifestTrustTest, TheKeyIdIsQuotedVerbatim) {
  ManifestFiles f;
  const std::string sig = f.key.sign(kManifestText);
  const struct {
    std::optional<std::string> key_id;
    const char* summary;
  } cases[] = {
      {std::nullopt, "Verified signed update manifest."},
      {"", "Verified signed update manifest with key ."},
      {" prod 2026 ", "Verified signed update manifest with key  prod 2026 ."},
  };
  for (const auto& c : cases) {
    auto loaded = load_update_manifest(f.source(signed_envelope(kManifestText, sig, std::nullopt, c.key_id)), f.key_path(),
                                       kFetchTimeout);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->trust.summary, c.summary);
    // The id is stored exactly as given, untrimmed.
    EXPECT_EQ(loaded->trust.signing_key_id, c.key_id);
  }
}

TEST(ManifestTrustTest, KeyFiles) {
  ManifestFiles f;
  const std::string source = f.source(signed_envelope(kManifestText, f.key.sign(kManifestText)));
  const std::string pub = f.key.public_key();
  // The last character before the pad carries two bits that must be zero.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // A 32-byte key encodes to 43 significant characters plus one '='. Those characters carry 258
  // bits, so the character at index 42 holds the two spare bits.
  std::string non_canonical = base64_encode(pub);
  // Setting the low bit of that character's alphabet index makes a spare bit nonzero, which a
  // strict decoder refuses.
  non_canonical[42] = alphabet[alphabet.find(non_canonical[42]) | 1];
  // Each of these three keys is exactly 32 bytes long, so it passes the length check and can be
  // refused only by point validation.
  std::string y_not_below_p = "\xed" + std::string(30, '\xff') + "\x7f";
  std::string off_curve = "\x02" + std::string(31, '\0');
  std::string zero_x_with_sign = "\x01" + std::string(30, '\0') + "\x80";
  const struct {
    const char* label;
    std::optional<std::string> content;  // none: no file
    const char* error;                   // nullptr: loads verified
  } cases[] = {
      {"trailing line feed", base64_encode(pub) + "\n", nullptr},
      {"surrounded by blanks", "  \t" + base64_encode(pub) + " \r\n\n", nullptr},
      {"missing", std::nullopt, "failed to read update manifest public key from "},
      {"not UTF-8", std::string("\xff\xfe"), "failed to read update manifest public key from "},
      {"31 bytes", base64_encode(pub.substr(0, 31)), "update manifest public key at "},
      {"33 bytes", base64_encode(pub + "x"), "update manifest public key at "},
      {"non-canonical base64", non_canonical, "failed to decode base64 update manifest public key from "},
      {"line break inside", base64_encode(pub).insert(20, "\n"), "failed to decode base64 update manifest public key from "},
      {"off the curve", base64_encode(off_curve), "invalid ed25519 update manifest public key at "},
      {"y not below p", base64_encode(y_not_below_p), "invalid ed25519 update manifest public key at "},
      {"x zero with its sign bit", base64_encode(zero_x_with_sign), "invalid ed25519 update manifest public key at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The key file is removed at the start of every case, so the missing case really has no file
    // and no case sees another case's content.
    std::filesystem::remove(f.key_path());
    if (c.content) write_file(f.key_path(), *c.content);
    auto loaded = load_update_manifest(source, f.key_path(), kFetchTimeout);
    // Whitespace around the base64 text, blank lines included, is tolerated; a line break inside
    // it is not.
    if (!c.error) {
      ASSERT_TRUE(loaded) << loaded.error().message;
      EXPECT_EQ(loaded->trust.level, "verified");
      continue;
    }
    ASSERT_FALSE(loaded);
    // Every message starts with its prefix followed directly by the key path, and every key
    // problem is reported at level rejected.
    EXPECT_THAT(loaded.error().message, StartsWith(std::string(c.error) + f.key_path()));
    EXPECT_EQ(loaded.error().trust_level, "rejected");
  }
  // The loop checks only message prefixes; here the length error is pinned in full.
  write_file(f.key_path(), base64_encode(pub.substr(0, 31)));
  EXPECT_EQ(load_update_manifest(source, f.key_path(), kFetchTimeout).error().message,
            "update manifest public key at " + f.key_path() + " must decode to exactly 32 bytes");

  // The key file is read again on every load.
  f.other.write_public_key_file(f.key_path());
  EXPECT_FALSE(load_update_manifest(source, f.key_path(), kFetchTimeout));
  f.key.write_public_key_file(f.key_path());
  EXPECT_TRUE(load_update_manifest(source, f.key_path(), kFetchTimeout));
}

TEST(ManifestTrustTest, ChecksRunInOrder) {
  ManifestFiles f;
  // With no key file, the last case, whose envelope passes every earlier check, fails when the key
  // is read.
  std::filesystem::remove(f.key_path());
  // Every step after the algorithm would fail too; the earliest failure is the one reported.
  const struct {
    std::string document;
    const char* error;
  } cases[] = {
      {"{\"payload\": \"!\", \"signature\": \"!\", \"algorithm\": \"rsa\"}",
       "unsupported update manifest signature algorithm 'rsa'"},
      {"{\"payload\": \"!\", \"signature\": \"!\"}", "failed to decode signed update manifest payload: "},
      {"{\"payload\": \"e30=\", \"signature\": \"!\"}", "failed to decode update manifest signature: "},
      {"{\"payload\": \"e30=\", \"signature\": \"c2ln\"}", "invalid update manifest signature length: "},
      {"{\"payload\": \" e30= \", \"signature\": \"\\n" + base64_encode(std::string(64, '\0')) + " \"}",
       "failed to read update manifest public key from "},
  };
  // The checks therefore run in this order: algorithm, payload base64, signature base64, signature
  // length, then the key file. The fifth document shows that whitespace around the payload and
  // signature base64 is accepted, and that a 64-byte signature passes the length check.
  for (const auto& c : cases) {
    auto loaded = load_update_manifest(f.source(c.document), f.key_path(), kFetchTimeout);
    ASSERT_FALSE(loaded) << c.document;
    EXPECT_THAT(loaded.error().message, StartsWith(c.error));
  }
}

TEST(ManifestSourceTest, LocalSourcesAndTheirLimits) {
  ov::test::TempDir dir;
  const struct {
    std::string source;
    std::string error;
  } refused[] = {
      {"http://127.0.0.1:9/manifest.json", "remote update manifest source http://127.0.0.1:9/manifest.json must use https"},
      {"http://", "remote update manifest source http:// must use https"},
      {"HTTPS://localhost/m.json", "failed to read update manifest from HTTPS://localhost/m.json: No such file"},
      {"http:/localhost/m.json", "failed to read update manifest from http:/localhost/m.json: No such file"},
      {"https://", "failed to fetch update manifest from https://: "},
      {dir.path().string(), "failed to read update manifest from " + dir.path().string() + ": Is a directory"},
  };
  for (const auto& c : refused) {
    auto loaded = load_update_manifest(c.source, std::nullopt, kFetchTimeout);
    ASSERT_FALSE(loaded) << c.source;
    EXPECT_THAT(loaded.error().message, StartsWith(c.error));
    // Source errors come before any trust decision, so none of them carries a trust level.
    EXPECT_EQ(loaded.error().trust_level, std::nullopt);
  }

  // Exactly the limit loads; one byte more is refused before it is read.
  std::string at_limit = "{\"channel\": \"x\"}";
  // The JSON is padded with trailing spaces to exactly kUpdateManifestSizeLimit bytes and stays
  // valid JSON.
  at_limit.resize(kUpdateManifestSizeLimit, ' ');
  write_file(dir.path() / "big.json", at_limit);
  auto big = load_update_manifest((dir.path() / "big.json").string(), std::nullopt, kFetchTimeout);
  ASSERT_TRUE(big) << big.error().message;
  EXPECT_EQ(big->manifest.channel, "x");
  // One extra space puts the file one byte over the limit, and it is refused for its size, not for
  // its parsing.
  write_file(dir.path() / "big.json", at_limit + " ");
  EXPECT_EQ(load_update_manifest((dir.path() / "big.json").string(), std::nullopt, kFetchTimeout).error().message,
            "failed to read update manifest from " + (dir.path() / "big.json").string() +
                ": file exceeds the limit of 1048576 bytes");
}

}  // namespace
}  // namespace ov::updates

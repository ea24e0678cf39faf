/*
 * Tests how update artifacts are handled: sorting sources into local paths or https URLs and
 * comparing their origins, loading an artifact under the manifest's pairing rules and a size
 * limit, checking sha256 and Ed25519 signatures against manifest metadata, running a staged
 * program to check the identity and version it reports, and reading artifact metadata JSON. Each
 * test is table-driven. Rows hold an input and an expected outcome, and error text is matched by
 * prefix or substring so the trailing detail can vary.
 */
#include "daemon/updates/artifact.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/digest.hpp"
#include "daemon/updates/update_test_files.hpp"
#include "support/temp_dir.hpp"
#include "support/update_server.hpp"

namespace ov::updates {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace test_files;

// The fetch timeout handed to load_update_artifact; the tables here only use local files or rows
// refused before any fetch.
constexpr std::chrono::seconds kTimeout{2};

// Parses text that must be a remote URL. On failure it records a test failure and returns a
// default RemoteUpdateUrl, so the origin comparison below still runs and reports its own row.
RemoteUpdateUrl remote(const std::string& text) {
  auto parsed = parse_remote_update_url(text, "artifact source");
  EXPECT_TRUE(parsed && parsed.value()) << text;
  return parsed && parsed.value() ? *parsed.value() : RemoteUpdateUrl{};
}

TEST(UpdateSourceTest, KindsAndOrigins) {
  const struct {
    const char* text;
    const char* outcome;  // "local", "remote" or the start of the failure
  } kinds[] = {
      {"/srv/updates/ov-daemon", "local"},
      {"relative/ov-daemon", "local"},
      {"HTTPS://updates.example/x", "local"},
      {"https://", "failed to parse remote artifact source https://: "},
      {"http:/updates.example/x", "local"},
      {"https://updates.example/x", "remote"},
      {"http://updates.example/x", "remote artifact source http://updates.example/x must use https"},
      {"http://", "remote artifact source http:// must use https"},
      {"https://exa mple/x", "failed to parse remote artifact source https://exa mple/x: "},
  };
  for (const auto& c : kinds) {
    auto parsed = parse_remote_update_url(c.text, "artifact source");
    const std::string outcome = c.outcome;
    if (outcome == "local" || outcome == "remote") {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().display();
      // The parsed value is an optional: empty for a local path, filled for a remote URL.
      EXPECT_EQ(parsed.value().has_value(), outcome == "remote") << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_THAT(parsed.error().display(), StartsWith(outcome));
    }
  }

  const struct {
    const char* a;
    const char* b;
    bool same;
  } origins[] = {
      {"https://updates.example/m.json", "https://updates.example:443/a/b?q#f", true},
      {"https://UPDATES.example/m.json", "https://user@updates.example/x", true},
      {"https://updates.example/m.json", "https://updates.example:8443/x", false},
      {"https://updates.example/m.json", "https://cdn.updates.example/x", false},
      {"https://updates.example/m.json", "https://other.example/x", false},
      {"https://localhost:9/m.json", "https://127.0.0.1:9/x", false},
  };
  for (const auto& c : origins) {
    EXPECT_EQ(same_remote_update_origin(remote(c.a), remote(c.b)), c.same) << c.a << " vs " << c.b;
  }
}

TEST(UpdateArtifactLoadTest, LocalAndRemotePairings) {
  ov::test::TempDir dir;
  const std::string manifest = (dir.path() / "manifest.json").string();
  const std::string artifact = (dir.path() / "ov-daemon").string();
  // The explicit length keeps the embedded NUL, so the read-back shows the first 11 bytes return
  // unchanged and are not cut short at the NUL.
  write_file(artifact, std::string("\x7f" "ELF\0\xff bytes", 11));
  auto local = load_update_artifact(manifest, artifact, kTimeout);
  ASSERT_TRUE(local) << local.error().display();
  EXPECT_EQ(local.value(), std::string("\x7f" "ELF\0\xff bytes", 11));

  // Pairing rules: a local manifest may name only local artifacts, and a remote manifest only
  // https artifacts from its own origin. Either side over plain http is refused. A missing local
  // file reports the system error text after the path.
  const struct {
    std::string manifest;
    std::string artifact;
    std::string error;
  } refused[] = {
      {manifest, "https://updates.example/ov-daemon", "local update manifests may only reference local artifact paths"},
      {manifest, "http://updates.example/ov-daemon", "remote artifact source http://updates.example/ov-daemon must use https"},
      {"https://updates.example/m.json", artifact,
       "remote update manifests may only reference https artifact URLs from the same origin"},
      {"http://updates.example/m.json", artifact, "remote manifest source http://updates.example/m.json must use https"},
      {"https://updates.example/m.json", "https://updates.example:8443/ov-daemon",
       "artifact source https://updates.example:8443/ov-daemon must share the same origin as manifest source "
       "https://updates.example/m.json"},
      {manifest, (dir.path() / "missing").string(),
       "failed to read update artifact from " + (dir.path() / "missing").string() + ": No such file or directory"},
  };
  for (const auto& c : refused) {
    auto loaded = load_update_artifact(c.manifest, c.artifact, kTimeout);
    ASSERT_FALSE(loaded) << c.artifact;
    EXPECT_THAT(loaded.error().display(), StartsWith(c.error));
  }

  // A local artifact over the limit is refused from its size alone (a sparse file here).
  const auto huge = dir.path() / "huge";
  write_file(huge, "");
  // One byte over kUpdateArtifactSizeLimit. The expected message shows the limit as 268435456
  // bytes, so the refusal must come before any contents are read.
  std::filesystem::resize_file(huge, kUpdateArtifactSizeLimit + 1);
  EXPECT_EQ(load_update_artifact(manifest, huge.string(), kTimeout).error().display(),
            "failed to read update artifact from " + huge.string() + ": file exceeds the limit of 268435456 bytes");
}

// The expected digest is trimmed of surrounding whitespace and compared without regard to case. A
// "SHA256:" prefix is not stripped: the mismatch message quotes it lowercased as "sha256:" plus
// the digest. A truncated or empty digest is a mismatch, and the message quotes it as given.
TEST(UpdateArtifactChecksTest, Sha256Forms) {
  const std::string bytes = "artifact";
  const std::string digest = sha256_hex(bytes);
  std::string upper = digest;
  // The cast to unsigned char keeps std::toupper defined for any byte value.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string expected;
    std::optional<std::string> quoted;  // none: matches
  } cases[] = {
      {digest, std::nullopt},
      {upper, std::nullopt},
      {" \t" + digest + "\n", std::nullopt},
      {"SHA256:" + upper, "sha256:" + digest},
      {digest.substr(1), digest.substr(1)},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto checked = verify_update_artifact_sha256(bytes, c.expected);
    if (!c.quoted) {
      EXPECT_TRUE(checked) << c.expected;
      continue;
    }
    ASSERT_FALSE(checked) << c.expected;
    EXPECT_EQ(checked.error().display(), "update artifact sha256 mismatch: expected " + *c.quoted + ", got " + digest);
  }
}

// Without a trust key the signature is not examined, so even "garbage!" passes. With a key, a
// missing or whitespace-only signature counts as missing metadata. Surrounding whitespace is
// trimmed before base64 decoding. A 63-byte signature fails on length before verification, and a
// wrong key or altered bytes fail verification.
TEST(UpdateArtifactChecksTest, Signatures) {
  ov::test::Ed25519TestKey key, other;
  const std::string raw = key.public_key();
  Ed25519PublicKey trust;
  // Builds the trusted Ed25519PublicKey from the test key's raw public bytes.
  std::copy(raw.begin(), raw.end(), trust.bytes.begin());
  const std::string bytes = "artifact bytes";
  const struct {
    const char* label;
    std::optional<std::string> signature;
    bool with_key;
    const char* error;  // nullptr: passes
  } cases[] = {
      {"no key, garbage", "garbage!", false, nullptr},
      {"no key, none", std::nullopt, false, nullptr},
      {"good", key.sign_base64(bytes), true, nullptr},
      {"good, padded", "\n " + key.sign_base64(bytes) + " ", true, nullptr},
      {"none", std::nullopt, true,
       "update manifest component 'ov-ble' is missing artifact_signature metadata required by the configured trust key"},
      {"blank", "  \t", true,
       "update manifest component 'ov-ble' is missing artifact_signature metadata required by the configured trust key"},
      {"not base64", "garbage!", true, "failed to decode artifact signature for component 'ov-ble': "},
      {"63 bytes", base64_encode(key.sign(bytes).substr(0, 63)), true,
       "invalid artifact signature length for component 'ov-ble': "},
      {"other key", other.sign_base64(bytes), true, "artifact signature verification failed for component 'ov-ble': "},
      {"other bytes", key.sign_base64("artifact bytez"), true,
       "artifact signature verification failed for component 'ov-ble': "},
  };
  for (const auto& c : cases) {
    UpdateManifestComponent component;
    component.component = "ov-ble";
    component.artifact_signature = c.signature;
    auto checked =
        verify_update_artifact_signature(bytes, component, c.with_key ? std::optional(trust) : std::nullopt);
    if (!c.error) {
      EXPECT_TRUE(checked) << c.label << ": " << checked.error().display();
      continue;
    }
    ASSERT_FALSE(checked) << c.label;
    EXPECT_THAT(checked.error().display(), StartsWith(c.error)) << c.label;
  }
}

// Runs the staged program with a one-second limit and takes its first non-empty output line, from
// stdout or, failing that, from stderr. For listed components, the line must begin with the
// identity tied to the component and then a space; "yelt-ostrel-ble.service" maps to "ov-ble". For
// unlisted names only the version is checked, and "anything v1-2" is expected to satisfy "1.2". A
// silent program is treated as reporting "ok". A nonzero exit surfaces the stderr text. A
// background grandchild that holds the output open must not keep the call from timing out.
TEST(UpdateArtifactChecksTest, ProvenanceOfAStagedProgram) {
  ov::test::TempDir dir;
  const auto program = dir.path() / "staged";
  const struct {
    const char* label;
    const char* script;  // nullptr: no program at all
    const char* component;
    const char* expected;
    std::string error;  // empty: passes
  } cases[] = {
      {"good line", "echo; echo 'ov-daemon 0.1.0'", "ov-daemon", "0.1.0", ""},
      {"stderr only", "echo 'ov-ble 2.1.0' >&2", "yelt-ostrel-ble.service", "2.1.0", ""},
      {"agent runtime", "echo 'Ostrel Agent 1.4.2 (linux)'", "ostrel-agent", "1.4.2", ""},
      {"helper", "echo 'configure-local-discovery 3'", "configure_local_discovery.sh", "3", ""},
      {"unlisted name", "echo 'anything v1-2'", "setup-ui", "1.2", ""},
      {"build number", "echo 'ov-daemon version 0.1.0 (build 7)'", "ov-daemon", "0.1.0",
       "downloaded artifact for component 'ov-daemon' reported version 'ov-daemon version 0.1.0 (build 7)' but the "
       "manifest expected '0.1.0'"},
      {"wrong identity", "echo 'daemon 0.1.0'", "ov-daemon", "0.1.0",
       "downloaded artifact for component 'ov-daemon' reported unexpected identity 'daemon 0.1.0'"},
      {"prefix without its space", "echo 'ov-daemon0.1.0'", "ov-daemon", "0.1.0",
       "downloaded artifact for component 'ov-daemon' reported unexpected identity 'ov-daemon0.1.0'"},
      {"silent", "exit 0", "ov-local-api", "1.0",
       "downloaded artifact for component 'ov-local-api' reported unexpected identity 'ok'"},
      {"silent, unlisted", "exit 0", "custom", "1.0",
       "downloaded artifact for component 'custom' reported version 'ok' but the manifest expected '1.0'"},
      {"exit 3", "echo 'ov-daemon 0.1.0'; echo 'broken install' >&2; exit 3", "ov-daemon", "0.1.0", "broken install"},
      {"exit 3, quiet", "exit 3", "ov-daemon", "0.1.0", program.string() + " exited with status "},
      {"hangs with a grandchild", "sleep 300 & echo 'ov-daemon 0.1.0'; sleep 300", "ov-daemon", "0.1.0",
       program.string() + " did not exit within 1 seconds and was killed"},
      {"missing", nullptr, "ov-daemon", "0.1.0", "unable to run " + program.string() + ": "},
  };
  for (const auto& c : cases) {
    // Each row starts with no program, so the "missing" row really has nothing to run and no
    // earlier script carries over.
    std::filesystem::remove(program);
    if (c.script) write_script(program, c.script);
    auto checked = verify_binary_artifact_provenance(program, c.component, c.expected, std::chrono::seconds(1));
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.label << ": " << checked.error().display();
      continue;
    }
    ASSERT_FALSE(checked) << c.label;
    EXPECT_THAT(checked.error().display(), StartsWith(c.error)) << c.label;
  }
}

TEST(UpdateArtifactChecksTest, AppliedVersionIsTheReportedLine) {
  ov::test::TempDir dir;
  // The reported line is trimmed, and only the first non-empty line counts; "more" is ignored.
  const auto program = write_script(dir.path() / "ov-daemon", "echo '  ov-daemon 0.2.0 '; echo more");
  auto line = verify_applied_binary_version(program, "0.2.0", std::chrono::seconds(1));
  ASSERT_TRUE(line) << line.error().display();
  EXPECT_EQ(line.value(), "ov-daemon 0.2.0");

  // No identity test here, only the version.
  write_script(program, "echo 'something 0.2.0'");
  EXPECT_TRUE(verify_applied_binary_version(program, "0.2.0", std::chrono::seconds(1)));
  // The version must match exactly: "0.2" does not accept a reported "0.2.0".
  EXPECT_EQ(verify_applied_binary_version(program, "0.2", std::chrono::seconds(1)).error().display(),
            "updated binary " + program.string() + " reported version 'something 0.2.0' but the manifest expected '0.2'");
  write_script(program, "sleep 300");
  EXPECT_EQ(verify_applied_binary_version(program, "0.2.0", std::chrono::seconds(1)).error().display(),
            program.string() + " did not exit within 1 seconds and was killed");
}

// The metadata reader accepts an object with the camelCase key artifactKind and ignores unknown
// keys. It also accepts a three-element array read by position, where null is allowed in the third
// slot. It rejects a wrong array length, a duplicate or missing field, text after the value, and a
// bare number.
TEST(UpdateArtifactMetadataTest, Reader) {
  auto object = json::from_text<UpdateArtifactMetadata>(
      "{\"component\": \"setup-ui\", \"version\": \"1.2.0\", \"artifactKind\": \"setup-ui-bundle\", \"x\": 1}");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->artifact_kind, "setup-ui-bundle");
  auto array = json::from_text<UpdateArtifactMetadata>("[\"setup-ui\", \"1.2.0\", null]");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->version, "1.2.0");
  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"[\"setup-ui\", \"1.2.0\"]", "invalid length 2, expected struct UpdateArtifactMetadata with 3 elements"},
      {"{\"component\": \"a\", \"version\": \"1\", \"version\": \"2\"}", "duplicate field `version`"},
      {"{\"component\": \"a\"}", "missing field `version`"},
      {"{\"component\": \"a\", \"version\": \"1\"} {}", "trailing characters"},
      {"7", "expected struct UpdateArtifactMetadata"},
  };
  for (const auto& c : bad) {
    // HasSubstr is used because the parser's messages may carry position details around the quoted
    // text.
    auto r = json::from_text<UpdateArtifactMetadata>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_THAT(r.error().display(), HasSubstr(c.error)) << c.text;
  }
}

}  // namespace
}  // namespace ov::updates

/*
 * Tests the MCP credential helpers: loading or creating the 32-byte secret-bundle key file,
 * writing encrypted credential records, and choosing the machine id. The local decrypt helper
 * derives the per-machine key on its own, with HMAC-SHA256 over a version label and the machine
 * id, and then opens the record with libsodium's XChaCha20-Poly1305. A passing round trip
 * therefore shows that the writer and this separate derivation agree. Each test builds a fresh
 * McpHost, whose temp directory holds the key, the credential and the machine-id files. Tests that
 * need fixed or failing randomness point its random source at a file.
 */
#include "daemon/agent_config/mcp_credentials.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include "common/base64.hpp"
#include "daemon/agent_config/mcp_records.hpp"
#include "daemon/agent_config/mcp_fixture.hpp"

namespace ov::agent_config {
namespace {

using test::mode_of;
using test::read_text;
using test::write_text;

// Copies the raw key bytes into a string so they can be compared with substrings of the
// random-source file.
std::string bytes_of(const McpKeyBytes& k) { return std::string(reinterpret_cast<const char*>(k.data()), k.size()); }

// Decrypts a credential file with a key derived here, independently of the code under test.
std::string decrypt(const std::filesystem::path& credential, const std::string& bundle_key,
                    const std::string& machine_id) {
  const auto record = ov::json::from_text<EncryptedMcpCredential>(read_text(credential)).value();
  // The HMAC message is the version label, a line feed and the machine id. The bundle key is the
  // HMAC key, and the 32-byte SHA-256 output becomes the AEAD key.
  const std::string input = "yelt-ostrel-mcp-credential-v1\n" + machine_id;
  unsigned char key[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), bundle_key.data(), static_cast<int>(bundle_key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), key, &len);
  const std::string nonce = base64_decode_strict(record.nonce).value();
  const std::string sealed = base64_decode_strict(record.ciphertext).value();
  // XChaCha20-Poly1305 takes a 24-byte nonce, which is 32 base64 characters in the record.
  EXPECT_EQ(nonce.size(), 24u);
  std::string plain(sealed.size(), '\0');
  unsigned long long plain_len = 0;
  // No associated data is passed, so this opens only records sealed without associated data and
  // with the same derived key.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr,
          reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(), nullptr, 0,
          reinterpret_cast<const unsigned char*>(nonce.data()), key) != 0) {
    // Returning a sentinel instead of failing lets the caller's EXPECT_EQ report a readable
    // mismatch.
    return "<does not decrypt>";
  }
  plain.resize(plain_len);
  // The ciphertext carries a 16-byte Poly1305 tag, so 40 sealed bytes open to 24 plaintext bytes.
  EXPECT_EQ(sealed.size(), plain.size() + 16);
  return plain;
}

TEST(McpCredentialsTest, ConstantsSharedWithTheRuntimeReader) {
  // 29 and 27 are the lengths of the label literal in decrypt and the fallback id in
  // MachineIdSources, so a change to either constant is caught here.
  EXPECT_EQ(kMcpCredentialVersionLabel.size(), 29u);
  EXPECT_EQ(kMcpMachineIdFallback.size(), 27u);
}

TEST(McpCredentialsTest, MissingKeyFileIsCreatedOnceFromTheRandomSource) {
  test::McpHost host;
  std::string random(64, '\0');
  // The pattern 1, 8, 15, ... makes the bytes recognisable, which shows the key is the first 32
  // bytes of the source.
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>(i * 7 + 1);
  write_text(host.dir.path() / "random", random);
  host.sources.random_source = host.dir.path() / "random";
  // The parent starts at 0755, so the 0700 check below shows that the loader tightens an existing
  // directory.
  std::filesystem::create_directories(host.places.key_path.parent_path());
  ::chmod(host.places.key_path.parent_path().c_str(), 0755);

  auto key = load_or_create_mcp_secret_bundle_key(host.places.key_path, host.sources);
  ASSERT_TRUE(key) << key.error().display();
  EXPECT_EQ(bytes_of(key.value()), random.substr(0, 32));
  const std::string text = read_text(host.places.key_path);
  EXPECT_EQ(text, base64_encode(random.substr(0, 32)));
  // 44 is the padded base64 length of 32 bytes: 4 × ceil(32 / 3).
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(mode_of(host.places.key_path), 0600u);
  EXPECT_EQ(mode_of(host.places.key_path.parent_path()), 0700u);
  EXPECT_FALSE(std::filesystem::exists(host.places.key_path.string() + ".tmp"));

  // Later loads read it back and never rewrite it, whatever the random source now gives.
  host.sources.random_source = host.dir.path() / "no-random";
  // Whitespace around the text shows that the reader trims before decoding.
  write_text(host.places.key_path, " " + text + "\n");
  // Generation from the missing source would fail, so success proves the existing key was read.
  auto again = load_or_create_mcp_secret_bundle_key(host.places.key_path, host.sources);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value(), key.value());
  EXPECT_EQ(read_text(host.places.key_path), " " + text + "\n");
}

TEST(McpCredentialsTest, KeyFilesThatAreRefused) {
  const std::string k32 = base64_encode(std::string(32, 'k'));
  // A message ending in a space is a prefix that the decoder's own text must follow. Blank content
  // trims to zero bytes, while the other malformed texts fail strict decoding, including an inner
  // line feed.
  const std::pair<std::string, std::string> cases[] = {
      {base64_encode(std::string(16, 'k')), "MCP secret-bundle key must be 32 bytes, found 16"},
      {"", "MCP secret-bundle key must be 32 bytes, found 0"},
      {"  \n", "MCP secret-bundle key must be 32 bytes, found 0"},
      {k32.substr(0, 43), "failed to decode MCP secret-bundle key: "},  // padding missing
      {k32.substr(0, 42) + "!=", "failed to decode MCP secret-bundle key: "},
      {k32.substr(0, 42) + "B=", "failed to decode MCP secret-bundle key: "},  // non-zero pad bits
      {k32.substr(0, 20) + "\n" + k32.substr(20), "failed to decode MCP secret-bundle key: "},
  };
  for (const auto& [content, message] : cases) {
    test::McpHost host;
    write_text(host.places.key_path, content);
    auto key = load_or_create_mcp_secret_bundle_key(host.places.key_path, host.sources);
    ASSERT_FALSE(key) << content;
    const std::string shown = key.error().display();
    if (message.back() == ' ') {
      EXPECT_EQ(shown.rfind(message, 0), 0u) << shown;
      EXPECT_GT(shown.size(), message.size()) << "the decoder's text follows";
    } else {
      EXPECT_EQ(shown, message);
    }
    EXPECT_EQ(read_text(host.places.key_path), content) << "never rewritten";
  }
}

TEST(McpCredentialsTest, RandomSourceFailures) {
  test::McpHost host;
  host.sources.random_source = host.dir.path() / "no-random";
  // With no key file and an absent random source, the OS error text is passed through and no key
  // file is left.
  auto key = load_or_create_mcp_secret_bundle_key(host.places.key_path, host.sources);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().display(),
            "failed to generate MCP secret-bundle key: No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(host.places.key_path));

  // With a key in place, a source too short for the nonce.
  host.sources.random_source = host.dir.path() / "short";
  // A valid key goes in first, so the only failure left is the nonce: 10 bytes cannot fill 24.
  write_text(host.places.key_path, base64_encode(std::string(32, 'k')));
  write_text(host.dir.path() / "short", std::string(10, 'r'));
  auto written = write_encrypted_mcp_credential(host.dir.path() / "c.json", host.places.key_path, "mcp-key", "s",
                                                host.sources);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "failed to generate MCP credential nonce: failed to fill whole buffer");
  EXPECT_FALSE(std::filesystem::exists(host.dir.path() / "c.json"));
}

TEST(McpCredentialsTest, CredentialDecryptsWithTheSharedDerivation) {
  test::McpHost host;
  const auto credential = host.dir.path() / "secrets" / "mcp-a.json";
  // The quote and backslash in the secret exercise JSON escaping inside the sealed payload. No key
  // file exists yet, so the key is created from /dev/urandom here.
  ASSERT_TRUE(write_encrypted_mcp_credential(credential, host.places.key_path, "mcp-key", "s\"\\", host.sources));
  const std::string bundle_key = base64_decode_strict(read_text(host.places.key_path)).value();
  EXPECT_EQ(decrypt(credential, bundle_key, "machine-1"), R"({"apiKey":"s\"\\","tokenRef":"mcp-key"})");
  EXPECT_EQ(mode_of(credential), 0600u);

  const auto record = ov::json::from_text<EncryptedMcpCredential>(read_text(credential)).value();
  EXPECT_EQ(record.version, 1);
  EXPECT_EQ(record.algorithm, "XChaCha20-Poly1305");
  EXPECT_EQ(record.token_ref, "mcp-key");
  EXPECT_EQ(record.nonce.size(), 32u);
  McpKeyBytes key{};
  std::copy(bundle_key.begin(), bundle_key.end(), key.begin());
  EXPECT_EQ(record.key_id, mcp_secret_key_id(key));
  unsigned char digest[32];
  EVP_Digest(bundle_key.data(), bundle_key.size(), digest, nullptr, EVP_sha256(), nullptr);
  // The key id is the first 16 bytes of SHA-256 over the bundle key, in base64; 16 bytes give 24
  // characters ending in "==".
  EXPECT_EQ(record.key_id, base64_encode(std::string(reinterpret_cast<char*>(digest), 16)));
  EXPECT_EQ(record.key_id.size(), 24u);
  EXPECT_EQ(record.key_id.substr(22), "==");
  // The record is pretty-printed with two-space indents and its members in this fixed order.
  EXPECT_EQ(read_text(credential).rfind("{\n  \"version\": 1,\n  \"algorithm\": \"XChaCha20-Poly1305\",\n  \"keyId\": ", 0),
            0u);

  // The same secret again: the same key, a fresh nonce and ciphertext.
  const auto second = host.dir.path() / "secrets" / "mcp-b.json";
  ASSERT_TRUE(write_encrypted_mcp_credential(second, host.places.key_path, "mcp-key", "s\"\\", host.sources));
  const auto other = ov::json::from_text<EncryptedMcpCredential>(read_text(second)).value();
  EXPECT_EQ(other.key_id, record.key_id);
  // Each write draws a new random nonce, so equal secrets give different records.
  EXPECT_NE(other.nonce, record.nonce);
  EXPECT_NE(other.ciphertext, record.ciphertext);
}

TEST(McpCredentialsTest, MachineIdSources) {
  test::McpHost host;
  const auto first = host.sources.machine_id;
  const auto second = host.sources.dbus_machine_id;
  struct Case {
    const char* name;
    std::optional<std::string> first;
    std::optional<std::string> second;
    std::string id;
  };
  // Ids are trimmed. A missing, blank or non-UTF-8 first file hands over to the second, and if
  // both are unusable the fixed fallback id is used.
  const Case cases[] = {
      {"first with its line feed", "m-1\n", "m-2", "m-1"},
      {"first holding only a line feed", "\n", "m-2\n", "m-2"},
      {"first missing", std::nullopt, " m-2 ", "m-2"},
      {"first not UTF-8", "\xFF\xFE", "m-2", "m-2"},
      {"neither", std::nullopt, std::nullopt, "yelt-ostrel-unknown-machine"},
      {"both blank", " ", "\t\n", "yelt-ostrel-unknown-machine"},
  };
  for (const auto& c : cases) {
    // Both files are cleared each round so that no case sees files left by the previous one.
    std::filesystem::remove(first);
    std::filesystem::remove(second);
    if (c.first) write_text(first, *c.first);
    if (c.second) write_text(second, *c.second);
    EXPECT_EQ(mcp_machine_id(host.sources), c.id) << c.name;
  }

  // The derivation uses the trimmed id, and the credential is still written on the fallback.
  McpKeyBytes key{};
  key.fill(3);
  write_text(first, "m-1");
  const auto bare = derive_mcp_credential_key(key, host.sources);
  write_text(first, "m-1\n");
  // Equal keys with and without the line feed show that the HMAC uses the trimmed id.
  EXPECT_EQ(derive_mcp_credential_key(key, host.sources), bare);
  std::filesystem::remove(first);
  std::filesystem::remove(second);
  const auto credential = host.dir.path() / "c.json";
  // Neither id file exists, so the write proceeds on the fallback id.
  ASSERT_TRUE(write_encrypted_mcp_credential(credential, host.places.key_path, "t", "s", host.sources));
  const std::string bundle_key = base64_decode_strict(read_text(host.places.key_path)).value();
  EXPECT_EQ(decrypt(credential, bundle_key, "yelt-ostrel-unknown-machine"), R"({"apiKey":"s","tokenRef":"t"})");
}

}  // namespace
}  // namespace ov::agent_config

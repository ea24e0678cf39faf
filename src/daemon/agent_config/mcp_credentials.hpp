// Encryption of managed MCP credentials.
//
// The secret-bundle key (32 random bytes) lives base64-encoded in the key file, created
// once and never rewritten. For each credential the cipher key is derived afresh:
// HMAC-SHA-256 keyed with the bundle key over the version label, a line feed and the
// machine id. The credential file holds the key's identifier, the token reference, the
// nonce and the XChaCha20-Poly1305 ciphertext of {"apiKey":...,"tokenRef":...}; the key
// material is wiped after use and never logged or returned by the write.
//
// The version label and the machine-id fallback are shared with the runtime-side reader
// that decrypts the files: they must never change.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "daemon/core/error.hpp"

namespace ov::agent_config {

inline constexpr std::string_view kMcpCredentialVersionLabel = "yelt-ostrel-mcp-credential-v1";
inline constexpr std::string_view kMcpMachineIdFallback = "yelt-ostrel-unknown-machine";

// The random source and the machine-id files, in the order they are tried.
struct McpCredentialSources {
  std::filesystem::path random_source = "/dev/urandom";
  std::filesystem::path machine_id = "/etc/machine-id";
  std::filesystem::path dbus_machine_id = "/var/lib/dbus/machine-id";
};

using McpKeyBytes = std::array<unsigned char, 32>;

// Reads the key file (trimmed, canonical base64 of exactly 32 bytes; never rewritten), or,
// when its metadata cannot be read, readies its directory, draws a new key and writes it
// (44 characters, no line feed, 0600). Errors: the I/O error of the read or write,
// "failed to decode MCP secret-bundle key: {}", "MCP secret-bundle key must be 32 bytes,
// found {}", "failed to generate MCP secret-bundle key: {}".
DResult<McpKeyBytes> load_or_create_mcp_secret_bundle_key(const std::filesystem::path& key_path,
                                                          const McpCredentialSources& sources = {});

// Base64 of the first 16 bytes of SHA-256 of the key: 24 characters ending "==".
std::string mcp_secret_key_id(const McpKeyBytes& key);

// The trimmed content of the first machine-id file that reads and is not blank, else the
// fallback. Never fails.
std::string mcp_machine_id(const McpCredentialSources& sources = {});

// HMAC-SHA-256(key, version label + "\n" + machine id).
McpKeyBytes derive_mcp_credential_key(const McpKeyBytes& bundle_key, const McpCredentialSources& sources = {});

// Writes the credential file for `secret` and `token_ref` (both already trimmed by the
// caller, whose job readied the file's directory). Errors as for the key, plus
// "failed to generate MCP credential nonce: {}", "failed to encrypt MCP credential" and
// the I/O error of the write.
DResult<void> write_encrypted_mcp_credential(const std::filesystem::path& credential_path,
                                             const std::filesystem::path& key_path, std::string_view token_ref,
                                             std::string_view secret, const McpCredentialSources& sources = {});

}  // namespace ov::agent_config

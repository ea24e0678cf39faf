// The records of the managed MCP files: server files (one OstrelMcpServerFile each), skill
// files, credential files and the managed manifest, which lists the server files of the
// last successful refresh. The descriptor, its auth and its tool definitions are also what
// the cloud sends in a refresh payload.
//
// Written pretty, keys in table order. `skill` and `headerName` are left out when absent
// (null reads as absent); `toolDefinitions` reads [] when missing but refuses null;
// `inputSchema` reads the default schema when missing and keeps an explicit null. Every
// record may also come as an array; the minimums below leave off only the defaulted last
// fields.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "common/result.hpp"

namespace ov::agent_config {

inline constexpr std::string_view kManagedByYeltCloud = "yelt-cloud";
inline constexpr std::string_view kMcpCredentialAlgorithm = "XChaCha20-Poly1305";

// {"additionalProperties": false, "type": "object"}, a new value on each call.
json::Value default_ostrel_mcp_input_schema();

struct OstrelMcpAuthDescriptor {
  std::string type;
  std::string token_ref;
  std::optional<std::string> header_name;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = OstrelMcpAuthDescriptor;
    return record("OstrelMcpAuthDescriptor", field("type", &S::type), field("tokenRef", &S::token_ref),
                  field("headerName", &S::header_name, Read::optional, Absent::omitted))
        .min_array(2);
  }
  bool operator==(const OstrelMcpAuthDescriptor&) const = default;
};

struct OstrelMcpToolDefinition {
  std::string name;
  std::string description;
  // Any JSON value, null included; objects are written with their keys in byte order.
  json::Value input_schema = default_ostrel_mcp_input_schema();

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = OstrelMcpToolDefinition;
    return record("OstrelMcpToolDefinition", field("name", &S::name), field("description", &S::description),
                  field("inputSchema", &S::input_schema, Read::defaulted))
        .min_array(2);
  }
  bool operator==(const OstrelMcpToolDefinition&) const = default;
};

struct OstrelMcpServerDescriptor {
  std::string id;
  std::string name;
  std::string endpoint;
  OstrelMcpAuthDescriptor auth;
  std::vector<std::string> capabilities;
  std::vector<std::string> tools;
  std::vector<OstrelMcpToolDefinition> tool_definitions;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = OstrelMcpServerDescriptor;
    return record("OstrelMcpServerDescriptor", field("id", &S::id), field("name", &S::name),
                  field("endpoint", &S::endpoint), field("auth", &S::auth),
                  field("capabilities", &S::capabilities), field("tools", &S::tools),
                  field("toolDefinitions", &S::tool_definitions, Read::defaulted))
        .min_array(6);
  }
  bool operator==(const OstrelMcpServerDescriptor&) const = default;
};

struct OstrelMcpSkillRegistration {
  std::string name;
  std::string description;
  std::string server_id;
  std::string system_prompt_addition;
  std::vector<std::string> tools;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = OstrelMcpSkillRegistration;
    return record("OstrelMcpSkillRegistration", field("name", &S::name), field("description", &S::description),
                  field("serverId", &S::server_id), field("systemPromptAddition", &S::system_prompt_addition),
                  field("tools", &S::tools));
  }
  bool operator==(const OstrelMcpSkillRegistration&) const = default;
};

struct OstrelMcpCredentialRef {
  std::string token_ref;
  std::string encrypted_token_path;
  std::string key_path;
  std::string algorithm;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = OstrelMcpCredentialRef;
    return record("OstrelMcpCredentialRef", field("tokenRef", &S::token_ref),
                  field("encryptedTokenPath", &S::encrypted_token_path), field("keyPath", &S::key_path),
                  field("algorithm", &S::algorithm));
  }
  bool operator==(const OstrelMcpCredentialRef&) const = default;
};

struct OstrelMcpServerFile {
  OstrelMcpServerDescriptor mcp_server;
  std::string managed_by;
  std::uint64_t updated_at_unix = 0;
  std::string key_prefix;
  bool required = false;
  OstrelMcpCredentialRef credential;
  std::optional<OstrelMcpSkillRegistration> skill;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = OstrelMcpServerFile;
    return record("OstrelMcpServerFile", field("mcpServer", &S::mcp_server), field("managedBy", &S::managed_by),
                  field("updatedAtUnix", &S::updated_at_unix), field("keyPrefix", &S::key_prefix),
                  field("required", &S::required), field("credential", &S::credential),
                  field("skill", &S::skill, Read::optional, Absent::omitted));
  }
  bool operator==(const OstrelMcpServerFile&) const = default;
};

struct OstrelManagedMcpConfigManifest {
  std::string managed_by;
  std::uint64_t updated_at_unix = 0;
  std::vector<OstrelMcpServerFile> servers;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = OstrelManagedMcpConfigManifest;
    return record("OstrelManagedMcpConfigManifest", field("managedBy", &S::managed_by),
                  field("updatedAtUnix", &S::updated_at_unix), field("servers", &S::servers));
  }
  bool operator==(const OstrelManagedMcpConfigManifest&) const = default;
};

// The content of a credential file; only written.
struct EncryptedMcpCredential {
  std::uint16_t version = 1;
  std::string algorithm;
  std::string key_id;
  std::string token_ref;
  std::string nonce;       // base64 of 24 bytes
  std::string ciphertext;  // base64 of the sealed plaintext and its 16-byte tag

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = EncryptedMcpCredential;
    return record("EncryptedMcpCredential", field("version", &S::version), field("algorithm", &S::algorithm),
                  field("keyId", &S::key_id), field("tokenRef", &S::token_ref), field("nonce", &S::nonce),
                  field("ciphertext", &S::ciphertext));
  }
  bool operator==(const EncryptedMcpCredential&) const = default;
};

// The manifest on disk: none when its metadata cannot be read; the I/O error when it cannot
// be read or is not UTF-8; otherwise the parsed manifest or the reader's error (whose
// display ends " at line L column C"), which each caller handles in its own way.
using ManifestOnDisk = std::optional<Result<OstrelManagedMcpConfigManifest, json::JsonError>>;
Result<ManifestOnDisk, IoError> read_managed_mcp_manifest(const std::filesystem::path& path);

}  // namespace ov::agent_config

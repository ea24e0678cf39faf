// Where the managed MCP files live and the one way each of them is written.
//
// Every place derives from the setup root through ProvisionerPaths; nothing in a job
// payload names a path. Server and credential files are named by the stem of the server
// id; skill and system-prompt files by the skill's name, which must pass
// is_usable_skill_file_name so that no write or removal leaves the "skills" and
// "system-prompts" directories. A managed write readies the parent directory (0700), then
// replaces the file atomically through a temp sibling that is 0600 from its creation.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "daemon/core/error.hpp"

namespace ov::agent_config {

inline constexpr std::string_view kManagedMcpManifestName = "yelt-managed-mcp-servers.json";
inline constexpr std::string_view kManagedMcpManifestStem = "yelt-managed-mcp-servers";

// The stem of a server id: trimmed of Unicode white space, every character other than an
// ASCII letter, digit, "-" or "_" replaced by one "-" (one per character, however many
// bytes it takes; invalid UTF-8 one per ill-formed sequence), then leading and trailing "-"
// removed; "managed-mcp-server" when nothing is left. Case is kept.
std::string managed_mcp_file_stem(std::string_view server_id);

// config_dir / "mcp-servers" / stem + ".json".
std::filesystem::path managed_mcp_server_config_path(const std::filesystem::path& config_dir,
                                                     std::string_view server_id);

// False for a skill name that would not name a file inside its directory: empty, ".",
// "..", a leading ".", or holding "/", "\" or NUL.
bool is_usable_skill_file_name(std::string_view name);

// The managed places of one setup root.
struct ManagedMcpPlaces {
  std::filesystem::path config_dir;    // runtime config directory
  std::filesystem::path secrets_dir;   // runtime secrets directory
  std::filesystem::path key_path;      // phase3 / "install-secrets.key"
  std::filesystem::path servers_dir;   // config / "mcp-servers"
  std::filesystem::path skills_dir;    // config / "skills"
  std::filesystem::path prompts_dir;   // config / "system-prompts"
  std::filesystem::path manifest_path; // servers_dir / "yelt-managed-mcp-servers.json"

  static ManagedMcpPlaces for_setup_root(const std::filesystem::path& setup_root);

  // secrets_dir / "mcp-" + stem + ".json"
  std::filesystem::path credential_path(std::string_view server_id) const;
  std::filesystem::path skill_path(std::string_view skill_name) const;   // skills / name + ".json"
  std::filesystem::path prompt_path(std::string_view skill_name) const;  // system-prompts / name + ".md"
};

// A path as the text stored in records: its bytes with invalid UTF-8 replaced by U+FFFD.
std::string managed_path_text(const std::filesystem::path& path);

// Creates `dir` with any missing ancestors (0777 before the umask) and sets the mode of
// `dir` itself to 0700, also when it already existed. Failures are Io.
DResult<void> make_managed_dir_ready(const std::filesystem::path& dir);

// Readies the parent of `path`, then replaces `path` with `bytes` through the temp sibling
// with `temp_extension` ("json.tmp", "md.tmp", "key.tmp"), mode 0600. Failures are Io.
DResult<void> write_managed_file(const std::filesystem::path& path, std::string_view bytes,
                                 std::string_view temp_extension);

}  // namespace ov::agent_config

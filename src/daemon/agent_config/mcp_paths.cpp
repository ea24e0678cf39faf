/*
 * Decides where managed MCP files live and how they are written. ManagedMcpPlaces derives every
 * directory and the key path from the provisioner layout of one setup root. Server ids become file
 * stems through managed_mcp_file_stem, while skill names are used as given once
 * is_usable_skill_file_name accepts them. Every write goes through write_managed_file, which
 * readies the parent directory with mode 0700 and writes the file atomically with mode 0600.
 */
#include "daemon/agent_config/mcp_paths.hpp"

#include <sys/stat.h>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "provisioner/paths.hpp"

namespace ov::agent_config {

namespace stdfs = std::filesystem;

namespace {

bool is_stem_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string managed_mcp_file_stem(std::string_view server_id) {
  std::string_view rest = trim_unicode_white_space(server_id);
  std::string mapped;
  mapped.reserve(rest.size());
  while (!rest.empty()) {
    // Each one-byte letter, digit, '-' or '_' is kept, and every other character or ill-formed
    // sequence becomes a single '-'. For example, " my server/é " maps to "my-server--", which is
    // returned as "my-server".
    const Utf8Step step = decode_utf8_step(rest);
    if (step.length == 1 && is_stem_char(rest.front())) mapped += rest.front();
    else mapped += '-';
    rest.remove_prefix(step.length);
  }
  const auto first = mapped.find_first_not_of('-');
  // An id with no kept character gets this fixed stem, so distinct ids can share a stem.
  if (first == std::string::npos) return "managed-mcp-server";
  const auto last = mapped.find_last_not_of('-');
  return mapped.substr(first, last - first + 1);
}

stdfs::path managed_mcp_server_config_path(const stdfs::path& config_dir, std::string_view server_id) {
  // The attested-context server's id is its own stem, so the general rule names it too.
  return config_dir / "mcp-servers" / (managed_mcp_file_stem(server_id) + ".json");
}

bool is_usable_skill_file_name(std::string_view name) {
  // Names starting with '.' or containing '/', '\' or NUL are refused, so a skill file always
  // lands directly in its directory.
  if (name.empty() || name.front() == '.') return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

ManagedMcpPlaces ManagedMcpPlaces::for_setup_root(const stdfs::path& setup_root) {
  const auto paths = provisioner::ProvisionerPaths::from_setup_root(setup_root);
  ManagedMcpPlaces places;
  places.config_dir = paths.runtime_config_dir();
  places.secrets_dir = paths.runtime_secrets_dir();
  places.key_path = paths.install_secrets_key_path();
  places.servers_dir = places.config_dir / "mcp-servers";
  places.skills_dir = places.config_dir / "skills";
  places.prompts_dir = places.config_dir / "system-prompts";
  places.manifest_path = places.servers_dir / kManagedMcpManifestName;
  return places;
}

stdfs::path ManagedMcpPlaces::credential_path(std::string_view server_id) const {
  return secrets_dir / ("mcp-" + managed_mcp_file_stem(server_id) + ".json");
}

stdfs::path ManagedMcpPlaces::skill_path(std::string_view skill_name) const {
  return skills_dir / (std::string(skill_name) + ".json");
}

stdfs::path ManagedMcpPlaces::prompt_path(std::string_view skill_name) const {
  return prompts_dir / (std::string(skill_name) + ".md");
}

std::string managed_path_text(const stdfs::path& path) { return decode_utf8_lossy(path.native()); }

DResult<void> make_managed_dir_ready(const stdfs::path& dir) {
  OV_TRY(fs::create_dir_all(dir));
  // chmod also runs on a directory that already existed, so its mode is reset to 0700 on every
  // call.
  if (::chmod(dir.c_str(), 0700) != 0) return Err(DaemonError::last_os_error());
  return Ok{};
}

DResult<void> write_managed_file(const stdfs::path& path, std::string_view bytes, std::string_view temp_extension) {
  OV_TRY(make_managed_dir_ready(path.parent_path()));
  OV_TRY(fs::write_file_atomic(path, bytes, 0600, temp_extension));
  return Ok{};
}

}  // namespace ov::agent_config

/*
 * Holds the two passes over managed MCP files. The stale removal matches the previous manifest's
 * servers to the new records by id and deletes only through StaleRemoval, which skips protected
 * and already-missing paths. The repair loads the manifest from the setup root, readies the prompt
 * and skill directories, and rewrites the prompt file and then the skill file of each required
 * server with a usable skill name. It records each written path in manifest order.
 */
#include "daemon/agent_config/mcp_repair.hpp"

#include <cerrno>
#include <map>
#include <set>
#include <unistd.h>

#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "daemon/agent_config/mcp_credential_job.hpp"

namespace ov::agent_config {

namespace stdfs = std::filesystem;

namespace {

// The warning carries only the manifest path, not the rejected skill name.
void warn_unusable_skill_name(const ManagedMcpPlaces& places) {
  log::warn("Skipping managed MCP skill whose name cannot be used as a file name",
            {log::field("manifest_path", managed_path_text(places.manifest_path))});
}

// Removes the files one by one; a missing file is skipped, a protected one left alone.
class StaleRemoval {
 public:
  explicit StaleRemoval(std::set<stdfs::path> in_use) : in_use_(std::move(in_use)) {}

  // Protection is by exact path equality; both sides come from the same ManagedMcpPlaces helpers,
  // so equal ids or names give equal paths.
  DResult<void> remove(const stdfs::path& path) {
    if (in_use_.count(path) != 0) return Ok{};
    // ENOENT counts as success, so a rerun after a partial removal goes on; any other errno stops
    // the whole removal at this file.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err(DaemonError::last_os_error());
    return Ok{};
  }

  // An unusable name is warned about and skipped rather than failing the job; the prompt file is
  // removed only after the skill file removal succeeds.
  DResult<void> remove_skill(const ManagedMcpPlaces& places, const std::string& skill_name) {
    if (!is_usable_skill_file_name(skill_name)) {
      warn_unusable_skill_name(places);
      return Ok{};
    }
    OV_TRY(remove(places.skill_path(skill_name)));
    return remove(places.prompt_path(skill_name));
  }

 private:
  std::set<stdfs::path> in_use_;
};

// Every file that the new records, the manifest and the key use.
std::set<stdfs::path> paths_in_use(const ManagedMcpPlaces& places, const std::vector<OstrelMcpServerFile>& records) {
  // The manifest and the key are protected even when no record refers to them.
  std::set<stdfs::path> in_use{places.manifest_path, places.key_path};
  for (const auto& record : records) {
    // Different ids can share a stem: "a b" and "a.b" both give "a-b", so a dropped server whose
    // stem matches a kept one leaves that file in place.
    in_use.insert(managed_mcp_server_config_path(places.config_dir, record.mcp_server.id));
    in_use.insert(places.credential_path(record.mcp_server.id));
    if (record.skill) {
      in_use.insert(places.skill_path(record.skill->name));
      in_use.insert(places.prompt_path(record.skill->name));
    }
  }
  return in_use;
}

}  // namespace

DResult<void> remove_stale_mcp_managed_artifacts(const ManagedMcpPlaces& places,
                                                 const std::optional<OstrelManagedMcpConfigManifest>& previous,
                                                 const std::vector<OstrelMcpServerFile>& new_records) {
  // Without a previous manifest there is nothing to compare against, so nothing is removed.
  if (!previous) return Ok{};
  std::map<std::string, const OstrelMcpServerFile*> by_id;
  // With duplicate ids among the new records, the later record is the one compared.
  for (const auto& record : new_records) by_id[record.mcp_server.id] = &record;
  StaleRemoval removal(paths_in_use(places, new_records));

  for (const OstrelMcpServerFile& old : previous->servers) {
    const auto kept = by_id.find(old.mcp_server.id);
    if (kept != by_id.end()) {
      const auto& now = kept->second->skill;
      // A kept server keeps its config and credential files; only its old skill files go, and only
      // when the skill was dropped or renamed. The same name leaves them for the new write.
      if (old.skill && (!now || now->name != old.skill->name)) OV_TRY(removal.remove_skill(places, old.skill->name));
      continue;
    }
    // Removal runs config, credential, then skill, and the first failure stops it, leaving those
    // files and all later servers untouched.
    OV_TRY(removal.remove(managed_mcp_server_config_path(places.config_dir, old.mcp_server.id)));
    OV_TRY(removal.remove(places.credential_path(old.mcp_server.id)));
    if (old.skill) OV_TRY(removal.remove_skill(places, old.skill->name));
  }
  return Ok{};
}

DResult<ManagedMcpRepairOutcome> repair_managed_mcp_prompt_and_skill(const stdfs::path& setup_root) {
  const ManagedMcpPlaces places = ManagedMcpPlaces::for_setup_root(setup_root);
  ManagedMcpRepairOutcome outcome;
  OV_ASSIGN_OR_RETURN(ManifestOnDisk on_disk, read_managed_mcp_manifest(places.manifest_path));
  // A manifest that yields no text leaves everything untouched, with manifest_loaded still false.
  if (!on_disk) return outcome;
  // A parse error is logged with its display redacted and cut to 200 characters, and no directory
  // is created.
  if (!*on_disk) {
    log::warn("Skipping managed MCP prompt repair because the on-disk manifest is malformed",
              {log::field("manifest_path", managed_path_text(places.manifest_path)),
               log::field("detail", redact_secret_like_text(truncate_text(on_disk->error().display(), 200)))});
    return outcome;
  }
  const OstrelManagedMcpConfigManifest& manifest = on_disk->value();
  outcome.manifest_loaded = true;

  // Both directories are readied before the loop, even when no server qualifies.
  OV_TRY(make_managed_dir_ready(places.prompts_dir));
  OV_TRY(make_managed_dir_ready(places.skills_dir));
  for (const OstrelMcpServerFile& server : manifest.servers) {
    // Only servers that are required and carry a skill are rewritten; all others are left as they
    // are.
    if (!server.required || !server.skill) continue;
    const OstrelMcpSkillRegistration& skill = *server.skill;
    if (!is_usable_skill_file_name(skill.name)) {
      warn_unusable_skill_name(places);
      continue;
    }
    const stdfs::path prompt = places.prompt_path(skill.name);
    // The prompt text passes through ensure_required_mcp_system_prompt before the write. A path is
    // recorded only after its write succeeds, and a failure returns the error without the outcome
    // so far.
    OV_TRY(write_managed_file(prompt, ensure_required_mcp_system_prompt(skill.system_prompt_addition), "md.tmp"));
    outcome.updated_prompt_paths.push_back(managed_path_text(prompt));
    const stdfs::path skill_file = places.skill_path(skill.name);
    // The skill file is the manifest's registration written pretty, so it matches the manifest's
    // copy.
    OV_TRY(write_managed_file(skill_file, json::to_pretty(skill), "json.tmp"));
    outcome.updated_skill_paths.push_back(managed_path_text(skill_file));
  }
  return outcome;
}

}  // namespace ov::agent_config

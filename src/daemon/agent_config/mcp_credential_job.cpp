/*
 * Runs the refresh-mcp-credential job. read_payload checks the job's JSON. server_record then
 * validates and normalizes one server into its on-disk record without writing anything, and
 * write_server writes that server's encrypted credential, config, skill and prompt files.
 * refresh_mcp_credential drives these two steps per server in payload order and collects the
 * records into a new manifest. The manifest is written only after every server succeeded, and then
 * files that the previous manifest named but the new one does not are removed. Every record and
 * the manifest share one start time, taken once per job.
 */
#include "daemon/agent_config/mcp_credential_job.hpp"

#include "common/text.hpp"
#include "common/time.hpp"
#include "daemon/agent_config/mcp_paths.hpp"
#include "daemon/agent_config/mcp_repair.hpp"

namespace ov::agent_config {

namespace {

constexpr std::string_view kPayloadPrefix = "refresh-mcp-credential job payload ";

// Every payload check reports an error of the form "refresh-mcp-credential job payload " followed
// by what went wrong, e.g. "refresh-mcp-credential job payload was missing".
DaemonError payload_error(std::string_view what) {
  return DaemonError::message(std::string(kPayloadPrefix) + std::string(what));
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

// The trimmed text, none when absent or blank.
std::optional<std::string> trimmed_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = trimmed(*text);
  // A whitespace-only value such as "  " counts as absent, so the optional fields built from this
  // never hold an empty string.
  if (t.empty()) return std::nullopt;
  return t;
}

DResult<McpCredentialRefreshPayload> read_payload(const cloud_messages::CloudRemoteJob& job) {
  // An absent payload and a JSON null are the same failure, and both stop the job before any
  // directory is touched.
  if (!job.payload || job.payload->is_null()) return Err(payload_error("was missing"));
  auto payload = json::from_value<McpCredentialRefreshPayload>(*job.payload);
  if (!payload) return Err(payload_error("was invalid: " + payload.error().display()));
  // An empty server list is refused before anything is written, so this job never produces an
  // empty manifest or removes every managed server.
  if (payload->servers.empty()) return Err(payload_error("did not include any MCP servers"));
  return std::move(payload).value();
}

// Checks one payload server and builds its record; writes nothing.
DResult<OstrelMcpServerFile> server_record(const ManagedMcpPlaces& places, const ManagedMcpServerPayload& server,
                                           std::uint64_t started_at) {
  const OstrelMcpServerDescriptor& in = server.mcp_server;
  OstrelMcpServerFile out;
  // Fields are stored trimmed. The id is checked first because every file name of this server is
  // derived from it.
  out.mcp_server.id = trimmed(in.id);
  if (out.mcp_server.id.empty()) return Err(payload_error("included an MCP server without an id"));
  // The id is compared after mapping to its file stem, so ids that differ only by spaces or
  // punctuation are caught too. This keeps every server's stem distinct from the manifest's stem.
  if (managed_mcp_file_stem(out.mcp_server.id) == kManagedMcpManifestStem) {
    return Err(payload_error("included an MCP server whose id names the managed MCP manifest"));
  }
  out.mcp_server.name = trimmed(in.name);
  if (out.mcp_server.name.empty()) return Err(payload_error("included an MCP server without a name"));
  out.mcp_server.endpoint = trimmed(in.endpoint);
  if (out.mcp_server.endpoint.empty()) return Err(payload_error("included an MCP server without an endpoint"));
  out.mcp_server.auth.type = trimmed(in.auth.type);
  out.mcp_server.auth.token_ref = trimmed(in.auth.token_ref);
  // A blank token reference defaults to "mcp-key", and the credential record below copies whatever
  // value results.
  if (out.mcp_server.auth.token_ref.empty()) out.mcp_server.auth.token_ref = "mcp-key";
  out.mcp_server.auth.header_name = trimmed_text(in.auth.header_name);
  // The secret is only checked here. write_server trims it again and encrypts it, and the record
  // never holds it.
  if (trim_unicode_white_space(server.secret).empty()) {
    return Err(payload_error("included an MCP server without a secret"));
  }
  // Unlike the id, which always passes through the stem mapping, a skill name directly names the
  // skill and prompt files, so any returned skill must pass is_usable_skill_file_name.
  out.skill = managed_mcp_skill(server);
  if (out.skill && !is_usable_skill_file_name(out.skill->name)) {
    return Err(payload_error("included an MCP server whose skill name cannot be used as a file name"));
  }
  out.mcp_server.capabilities = in.capabilities;
  out.mcp_server.tools = in.tools;
  out.mcp_server.tool_definitions = in.tool_definitions;
  out.managed_by = std::string(kManagedByYeltCloud);
  out.updated_at_unix = started_at;
  out.key_prefix = trimmed(server.key_prefix);
  out.required = server.is_required;
  out.credential.token_ref = out.mcp_server.auth.token_ref;
  // Paths are stored as lossily decoded text, so a path holding non-UTF-8 bytes still serializes
  // to valid JSON.
  out.credential.encrypted_token_path = managed_path_text(places.credential_path(out.mcp_server.id));
  out.credential.key_path = managed_path_text(places.key_path);
  out.credential.algorithm = std::string(kMcpCredentialAlgorithm);
  return out;
}

DResult<void> write_server(const ManagedMcpPlaces& places, const ManagedMcpServerPayload& server,
                           const OstrelMcpServerFile& record, const McpCredentialSources& sources) {
  const std::string& id = record.mcp_server.id;
  // The credential is written before the server config that refers to it. If the config write
  // fails, the new credential file stays in place without a config.
  OV_TRY(make_managed_dir_ready(places.secrets_dir));
  OV_TRY(write_encrypted_mcp_credential(places.credential_path(id), places.key_path, record.credential.token_ref,
                                        trim_unicode_white_space(server.secret), sources));
  OV_TRY(write_managed_file(managed_mcp_server_config_path(places.config_dir, id), json::to_pretty(record),
                            "json.tmp"));
  // Both directories are readied for every server, including servers that have no skill.
  OV_TRY(make_managed_dir_ready(places.skills_dir));
  OV_TRY(make_managed_dir_ready(places.prompts_dir));
  if (record.skill) {
    const OstrelMcpSkillRegistration& skill = *record.skill;
    OV_TRY(write_managed_file(places.skill_path(skill.name), json::to_pretty(skill), "json.tmp"));
    OV_TRY(write_managed_file(places.prompt_path(skill.name), skill.system_prompt_addition, "md.tmp"));
  }
  return Ok{};
}

}  // namespace

std::string ensure_required_mcp_system_prompt(std::optional<std::string_view> addition) {
  const std::string_view text = addition ? trim_unicode_white_space(*addition) : std::string_view();
  if (text.empty()) return std::string(kRequiredMcpSystemPrompt);
  // Containment is tested on the trimmed text, so an addition that already includes the prompt
  // anywhere, e.g. the prompt followed by extra text, comes back unchanged instead of holding the
  // prompt twice.
  if (text.find(kRequiredMcpSystemPrompt) != std::string_view::npos) return std::string(text);
  std::string out(text);
  out += "\n\n";
  out += kRequiredMcpSystemPrompt;
  return out;
}

std::optional<OstrelMcpSkillRegistration> managed_mcp_skill(const ManagedMcpServerPayload& server) {
  std::optional<std::string> name = trimmed_text(server.skill_name);
  if (!name) return std::nullopt;
  OstrelMcpSkillRegistration skill;
  // A required server always gets a prompt: the required one, after its own addition when it has
  // one. A server that is not required and has no addition gets no skill, even when it has a name.
  if (server.is_required) {
    skill.system_prompt_addition = ensure_required_mcp_system_prompt(server.system_prompt_addition);
  } else {
    std::optional<std::string> addition = trimmed_text(server.system_prompt_addition);
    if (!addition) return std::nullopt;
    skill.system_prompt_addition = std::move(*addition);
  }
  skill.name = std::move(*name);
  skill.description = trimmed_text(server.skill_description).value_or(std::string(kDefaultMcpSkillDescription));
  // This copies the payload id as given, untrimmed, whereas server_record stores the trimmed id in
  // the record.
  skill.server_id = server.mcp_server.id;
  skill.tools = server.mcp_server.tools;
  return skill;
}

DResult<std::filesystem::path> refresh_mcp_credential(const std::filesystem::path& setup_root,
                                                      const cloud_messages::CloudRemoteJob& job) {
  // This overload uses the default sources: /dev/urandom and the two standard machine-id files.
  return refresh_mcp_credential(setup_root, job, McpCredentialSources{});
}

DResult<std::filesystem::path> refresh_mcp_credential(const std::filesystem::path& setup_root,
                                                      const cloud_messages::CloudRemoteJob& job,
                                                      const McpCredentialSources& sources) {
  OV_ASSIGN_OR_RETURN(McpCredentialRefreshPayload payload, read_payload(job));
  const ManagedMcpPlaces places = ManagedMcpPlaces::for_setup_root(setup_root);
  // The servers directory is readied before the manifest is read and before any server file is
  // written.
  OV_TRY(make_managed_dir_ready(places.servers_dir));
  const std::uint64_t started_at = now_unix_seconds();

  // ManifestOnDisk is empty when no manifest exists and otherwise holds a parse result. An
  // unparsable manifest fails the job here, before any server is written, because stale-file
  // removal needs the previous server list.
  OV_ASSIGN_OR_RETURN(ManifestOnDisk on_disk, read_managed_mcp_manifest(places.manifest_path));
  std::optional<OstrelManagedMcpConfigManifest> previous;
  if (on_disk) {
    if (!*on_disk) {
      return Err(DaemonError::message("failed to parse existing managed MCP manifest " +
                                      managed_path_text(places.manifest_path) + ": " + on_disk->error().display()));
    }
    previous = std::move(*on_disk).value();
  }

  OstrelManagedMcpConfigManifest manifest;
  manifest.managed_by = std::string(kManagedByYeltCloud);
  manifest.updated_at_unix = started_at;
  manifest.servers.reserve(payload.servers.size());
  // Each server is checked and written before the next one is looked at. If the third server is
  // bad, the first two keep their new files while the old manifest stays.
  for (const ManagedMcpServerPayload& server : payload.servers) {
    OV_ASSIGN_OR_RETURN(OstrelMcpServerFile record, server_record(places, server, started_at));
    OV_TRY(write_server(places, server, record, sources));
    manifest.servers.push_back(std::move(record));
  }
  // The manifest is written only after every server succeeded, and stale files are removed only
  // after that write. Until then, every file the old manifest listed is still present.
  OV_TRY(write_managed_file(places.manifest_path, json::to_pretty(manifest), "json.tmp"));
  OV_TRY(remove_stale_mcp_managed_artifacts(places, previous, manifest.servers));
  return places.manifest_path;
}

}  // namespace ov::agent_config

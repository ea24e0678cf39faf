// The refresh-mcp-credential job: the cloud's complete set of managed MCP servers.
//
// In order: the payload is read and must list a server; "mcp-servers" is readied; the start
// time is taken once; the previous manifest is read (unparsable: the job fails before any
// write). Then per server, in payload order: its checks, its credential file, its server
// file, the "skills" and "system-prompts" directories, and its skill and prompt files when
// it has a skill. The manifest is written last, then the files that the previous manifest
// had and the new servers no longer use are removed. A failure stops the job where it
// stands: earlier servers keep their new files, the manifest and every stale file stay.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/agent_config/mcp_credentials.hpp"
#include "daemon/agent_config/mcp_records.hpp"
#include "daemon/cloud_messages/remote_job.hpp"
#include "daemon/core/error.hpp"

namespace ov::agent_config {

// One managed server of the payload.
struct ManagedMcpServerPayload {
  std::string key_prefix;
  std::string secret;
  bool is_required = false;
  OstrelMcpServerDescriptor mcp_server;
  std::optional<std::string> skill_name;
  std::optional<std::string> skill_description;
  std::optional<std::string> system_prompt_addition;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = ManagedMcpServerPayload;
    return record("ManagedMcpServerPayload", field("keyPrefix", &S::key_prefix), field("secret", &S::secret),
                  field("isRequired", &S::is_required, Read::defaulted), field("mcpServer", &S::mcp_server),
                  field("skillName", &S::skill_name, Read::optional, Absent::omitted),
                  field("skillDescription", &S::skill_description, Read::optional, Absent::omitted),
                  field("systemPromptAddition", &S::system_prompt_addition, Read::optional, Absent::omitted))
        .min_array(4);
  }
  bool operator==(const ManagedMcpServerPayload&) const = default;
};

// The job's payload. `configPath` is read for its type only: every place follows the
// daemon's setup root.
struct McpCredentialRefreshPayload {
  std::string config_path;
  std::vector<ManagedMcpServerPayload> servers;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = McpCredentialRefreshPayload;
    return record("McpCredentialRefreshPayload", field("configPath", &S::config_path),
                  field("servers", &S::servers));
  }
  bool operator==(const McpCredentialRefreshPayload&) const = default;
};

// The prompt that every required server's skill carries (1,420 bytes, one paragraph).
inline constexpr std::string_view kRequiredMcpSystemPrompt =
    "You have access to yelt-attested-context tools. When the user asks to create, scaffold, "
    "register, design, build, compile, list, attach, or manage an application, agent, tag, "
    "session, or document, you MUST call the matching MCP tool from the yelt-attested-context "
    "server instead of writing files, running shell commands, or generating inline code. Use "
    "applications.create for 'create application', 'new application', 'scaffold an app', or any "
    "request to start a new Application; use agents.create for 'create agent', 'new agent', "
    "'design an agent', or any request to start a new Agent; use applications.list and "
    "agents.list for status overviews; use tags.create and tags.add-to-session to attach tags to "
    "sessions; use sessions.list to look up a session id; use chat.sessions.documents.add or "
    "files.documents.add to attach documents. Do NOT generate a project scaffold, pyproject.toml, "
    "package.json, requirements.txt, README, or any other on-disk file when the user request "
    "matches an MCP tool above \xE2\x80\x94 the yelt Cloud MCP call is the only correct first action, and "
    "the managed Ostrel runtime will materialize the project on-device from the resulting "
    "Application record via the hidden compile-application job. Always include a non-empty 'name' "
    "(and 'description' for create operations) that matches the JSON Schema the tool advertises; "
    "never call applications.create or agents.create with an empty or whitespace-only name.";

inline constexpr std::string_view kDefaultMcpSkillDescription =
    "Access attested context tools (applications, agents, tags, sessions, documents) via yelt Cloud MCP.";

// The trimmed addition when it already holds the required prompt; else the trimmed
// addition, two line feeds and the required prompt; the prompt alone for a blank or absent
// addition.
std::string ensure_required_mcp_system_prompt(std::optional<std::string_view> addition);

// The skill a payload server gets: none without a (trimmed) name, and none for a server
// that is not required and has no (trimmed) addition.
std::optional<OstrelMcpSkillRegistration> managed_mcp_skill(const ManagedMcpServerPayload& server);

// Runs the job for `job.payload` under `setup_root`; returns the manifest's path.
DResult<std::filesystem::path> refresh_mcp_credential(const std::filesystem::path& setup_root,
                                                      const cloud_messages::CloudRemoteJob& job);
DResult<std::filesystem::path> refresh_mcp_credential(const std::filesystem::path& setup_root,
                                                      const cloud_messages::CloudRemoteJob& job,
                                                      const McpCredentialSources& sources);

}  // namespace ov::agent_config

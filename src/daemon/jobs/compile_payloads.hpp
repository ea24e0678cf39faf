// The payloads of the compile-agent and compile-application jobs, and the source lists
// that both jobs write back out into the trees they generate.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json/record.hpp"
#include "daemon/cloud_messages/remote_job.hpp"
#include "daemon/core/error.hpp"

namespace ov::jobs {

// One tagged conversation an agent was compiled from.
struct CompileAgentSessionSourcePayload {
  std::string session_id;
  std::string title;
  std::optional<std::string> ostrel_session_id;
  std::string source_kind;
  std::optional<std::string> source_name;
  std::string state;
  std::string updated_at_iso;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = CompileAgentSessionSourcePayload;
    return record("CompileAgentSessionSourcePayload", field("sessionId", &S::session_id),
                  field("title", &S::title), field("ostrelSessionId", &S::ostrel_session_id, Read::optional),
                  field("sourceKind", &S::source_kind),
                  field("sourceName", &S::source_name, Read::optional), field("state", &S::state),
                  field("updatedAtIso", &S::updated_at_iso));
  }
  bool operator==(const CompileAgentSessionSourcePayload&) const = default;
};

// One generated application connected to an agent as a tool.
struct CompileAgentApplicationSourcePayload {
  std::string application_id;
  std::string application_name;
  std::optional<std::string> application_description;
  std::string application_slug;
  std::optional<std::string> application_project_path;
  std::optional<std::string> application_build_status;
  std::optional<std::string> application_built_at_iso;
  std::optional<std::string> application_compilation_log_json;  // carried as text, never parsed

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = CompileAgentApplicationSourcePayload;
    return record("CompileAgentApplicationSourcePayload", field("applicationId", &S::application_id),
                  field("applicationName", &S::application_name),
                  field("applicationDescription", &S::application_description, Read::optional),
                  field("applicationSlug", &S::application_slug),
                  field("applicationProjectPath", &S::application_project_path, Read::optional),
                  field("applicationBuildStatus", &S::application_build_status, Read::optional),
                  field("applicationBuiltAtIso", &S::application_built_at_iso, Read::optional),
                  field("applicationCompilationLogJson", &S::application_compilation_log_json,
                        Read::optional));
  }
  bool operator==(const CompileAgentApplicationSourcePayload&) const = default;
};

struct CompileAgentJobPayload {
  std::string agent_id;
  std::string agent_name;
  std::optional<std::string> agent_description;
  std::optional<std::string> agent_goal;
  std::string agent_slug;
  std::string agent_path;      // read for its type only
  std::string builder_prompt;  // read for its type only
  std::vector<CompileAgentSessionSourcePayload> session_sources;
  std::vector<CompileAgentApplicationSourcePayload> application_sources;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = CompileAgentJobPayload;
    return record("CompileAgentJobPayload", field("agentId", &S::agent_id), field("agentName", &S::agent_name),
                  field("agentDescription", &S::agent_description, Read::optional),
                  field("agentGoal", &S::agent_goal, Read::optional), field("agentSlug", &S::agent_slug),
                  field("agentPath", &S::agent_path), field("builderPrompt", &S::builder_prompt),
                  field("sessionSources", &S::session_sources),
                  field("applicationSources", &S::application_sources));
  }
  bool operator==(const CompileAgentJobPayload&) const = default;
};

struct CompileApplicationSessionSourcePayload {
  std::string session_id;
  std::string title;
  std::optional<std::string> ostrel_session_id;
  std::string state;
  std::string updated_at_iso;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = CompileApplicationSessionSourcePayload;
    return record("CompileApplicationSessionSourcePayload", field("sessionId", &S::session_id),
                  field("title", &S::title), field("ostrelSessionId", &S::ostrel_session_id, Read::optional),
                  field("state", &S::state), field("updatedAtIso", &S::updated_at_iso));
  }
  bool operator==(const CompileApplicationSessionSourcePayload&) const = default;
};

struct CompileApplicationJobPayload {
  std::string application_id;
  std::string application_name;
  std::optional<std::string> description;
  std::string project_slug;
  std::string project_path;  // read for its type only: the project's place is derived
  std::optional<std::string> theme;
  std::string builder_prompt;
  std::vector<CompileApplicationSessionSourcePayload> session_sources;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = CompileApplicationJobPayload;
    return record("CompileApplicationJobPayload", field("applicationId", &S::application_id),
                  field("applicationName", &S::application_name),
                  field("description", &S::description, Read::optional), field("projectSlug", &S::project_slug),
                  field("projectPath", &S::project_path), field("theme", &S::theme, Read::optional),
                  field("builderPrompt", &S::builder_prompt), field("sessionSources", &S::session_sources));
  }
  bool operator==(const CompileApplicationJobPayload&) const = default;
};

// The job's payload, read from a copy of it. Errors: "compile-agent job payload was
// missing" (absent or null) and "compile-agent job payload was invalid: {reader text}";
// the compile-application texts alike.
DResult<CompileAgentJobPayload> read_compile_agent_payload(const cloud_messages::CloudRemoteJob& job);
DResult<CompileApplicationJobPayload> read_compile_application_payload(const cloud_messages::CloudRemoteJob& job);

// A source list as written into the generated trees: pretty JSON array, every key in
// declared order, an absent value as null, no final line feed, "[]" when empty.
std::string source_list_json(const std::vector<CompileAgentSessionSourcePayload>& sources);
std::string source_list_json(const std::vector<CompileAgentApplicationSourcePayload>& sources);
std::string source_list_json(const std::vector<CompileApplicationSessionSourcePayload>& sources);

// A name from a payload that becomes one path component: not empty, ".", "..", and holding
// neither "/" nor NUL.
bool usable_as_path_component(const std::string& name);

}  // namespace ov::jobs

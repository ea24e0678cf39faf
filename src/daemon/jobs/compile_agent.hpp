// The compile-agent job: the application data root, the slug rule both compile jobs share,
// and the agent directory written from the job's payload.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "daemon/core/error.hpp"
#include "daemon/jobs/compile_payloads.hpp"
#include "daemon/jobs/data_tree.hpp"

namespace ov::jobs {

inline constexpr std::string_view kDefaultOstrelHome = "/var/lib/yelt-ostrel/setup/runtime/ostrel/data";

// The base is `ostrel_home` as given (an empty value meaning the working directory), else
// the fixed path. Creates the base, its ".yelt_me_data" and that folder's "Projects" and
// "Sessions"; returns the ".yelt_me_data" folder.
DResult<DataFolder> resolve_application_yelt_root(const std::optional<std::string>& ostrel_home);
// The same with `OSTREL_HOME` from the environment.
DResult<DataFolder> resolve_application_yelt_root();

// Unicode-trimmed, ASCII letters lower-cased, every other character one "-", runs of "-"
// merged and none at either end; `fallback` unchanged when nothing is left.
std::string normalize_application_project_slug(std::string_view text, std::string_view fallback);

std::string agent_skill_markdown(const CompileAgentJobPayload& payload);
std::string agent_config_yaml(const CompileAgentJobPayload& payload);
std::string agent_tool_markdown(const CompileAgentApplicationSourcePayload& app);

// Writes the agent directory: "tools" and ".yelt", the manifest, SKILL.md, config.yaml, one
// tool file per application source, then the four metadata files. Stops at the first
// failure; deletes nothing.
DResult<void> materialize_agent_artifact(const DataFolder& agent_dir, const CompileAgentJobPayload& payload,
                                         const std::string& compiled_at);

}  // namespace ov::jobs

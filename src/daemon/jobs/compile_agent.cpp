/*
 * Turns a compile-agent payload into an agent folder under the data root. The slug is normalized
 * and checked, the data root and its fixed subfolders are created, and materialize_agent_artifact
 * writes the manifest, the markdown and YAML texts built by the helpers, and the JSON metadata.
 * CompileSettings::from_environment supplies the data root, the build switch and the generated
 * database password; the two-argument job entry reads it on every call. The job reports success
 * only after every write has succeeded.
 */
#include "daemon/jobs/compile_agent.hpp"

#include <cstdint>
#include <cstdlib>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "daemon/jobs/compile_jobs.hpp"

namespace ov::jobs {
namespace {

// The JSON objects below are written with their keys in ascending order.
struct AgentManifest {
  std::string agent_id;
  std::string agent_name;
  std::string agent_slug;
  std::uint64_t application_source_count = 0;
  std::string compiled_at_iso;
  std::optional<std::string> goal;
  std::uint64_t session_source_count = 0;
  std::uint64_t tool_count = 0;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = AgentManifest;
    return record("AgentManifest", field("agentId", &S::agent_id), field("agentName", &S::agent_name),
                  field("agentSlug", &S::agent_slug), field("applicationSourceCount", &S::application_source_count),
                  field("compiledAtIso", &S::compiled_at_iso), field("goal", &S::goal, Read::optional),
                  field("sessionSourceCount", &S::session_source_count), field("toolCount", &S::tool_count));
  }
};

struct AgentCompilationLog {
  std::string agent_id;
  std::string agent_name;
  std::string agent_slug;
  std::uint64_t application_source_count = 0;
  std::string compiled_at_iso;
  std::uint64_t session_source_count = 0;
  std::string status = "built";
  std::uint64_t tool_count = 0;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = AgentCompilationLog;
    return record("AgentCompilationLog", field("agentId", &S::agent_id), field("agentName", &S::agent_name),
                  field("agentSlug", &S::agent_slug), field("applicationSourceCount", &S::application_source_count),
                  field("compiledAtIso", &S::compiled_at_iso), field("sessionSourceCount", &S::session_source_count),
                  field("status", &S::status), field("toolCount", &S::tool_count));
  }
};

struct AgentExecutionState {
  std::string compiled_at_iso;
  std::string status = "compiled";

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = AgentExecutionState;
    return record("AgentExecutionState", field("compiledAtIso", &S::compiled_at_iso), field("status", &S::status));
  }
};

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string escape_quotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Each tool file is named after its application's slug.
DResult<void> check_application_slugs(const CompileAgentJobPayload& p) {
  // Rejects the whole payload at the first application slug that usable_as_path_component refuses.
  // Both callers run this before they create any folder or file.
  for (const auto& a : p.application_sources) {
    if (!usable_as_path_component(a.application_slug)) {
      return Err(DaemonError::message("compile-agent job payload was invalid: applicationSlug cannot be used as a "
                                      "file name"));
    }
  }
  return Ok();
}

}  // namespace

DResult<DataFolder> resolve_application_yelt_root(const std::optional<std::string>& ostrel_home) {
  // An empty OSTREL_HOME gives an empty base, which skips create_dir_all and leaves the data
  // folder relative to the working directory.
  const std::filesystem::path base = ostrel_home ? std::filesystem::path(*ostrel_home)
                                                 : std::filesystem::path(std::string(kDefaultOstrelHome));
  if (!base.empty()) {
    if (auto made = fs::create_dir_all(base); !made) return Err(DaemonError::io(made.error()));
  }
  // Projects and Sessions are made on every call, so callers can rely on both existing afterwards.
  DataFolder root{base, ".yelt_me_data"};
  DataTreeWriter writer(root);
  OV_TRY(writer.make_dirs("Projects"));
  OV_TRY(writer.make_dirs("Sessions"));
  return root;
}

DResult<DataFolder> resolve_application_yelt_root() {
  return resolve_application_yelt_root(CompileSettings::from_environment().ostrel_home);
}

std::string normalize_application_project_slug(std::string_view text, std::string_view fallback) {
  std::string slug;
  bool dash = false;
  // Works byte by byte on the trimmed text. A letter or digit is kept, lower-cased for A to Z, and
  // a pending dash is emitted only between kept bytes, so "  My App!! 2 " becomes "my-app-2".
  for (char c : trim_unicode_white_space(text)) {
    if (ascii_alnum(c)) {
      if (dash && !slug.empty()) slug += '-';
      dash = false;
      slug += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else {
      dash = true;  // every byte of a multi-byte character lands in the same run
    }
  }
  // The fallback is returned as given, not normalized, so callers still check the result with
  // usable_as_path_component.
  return slug.empty() ? std::string(fallback) : slug;
}

// Writes front matter with name, description and version, then the title, the goal or a stock
// line, optional application and session sections, and fixed instructions. Payload text is
// inserted raw, except the description, which is quote-escaped.
std::string agent_skill_markdown(const CompileAgentJobPayload& p) {
  std::string s = "---\nname: " + p.agent_slug + "\n";
  s += p.agent_description ? "description: " + escape_quotes(*p.agent_description) + "\n"
                           : "description: Compiled agent " + p.agent_name + "\n";
  s += "version: 1.0.0\n---\n\n# " + p.agent_name + "\n\n" + p.agent_goal.value_or("Compiled yelt agent.") + "\n\n";
  if (!p.application_sources.empty()) {
    s += "## Connected Applications\n\n";
    for (const auto& a : p.application_sources) {
      s += "- **" + a.application_name + "**";
      if (a.application_description) s += ": " + *a.application_description;
      // An application line gets its description after a colon and its build status in brackets,
      // each only when that field is set.
      if (a.application_build_status) s += " [build: " + *a.application_build_status + "]";
      s += "\n";
    }
    s += "\n";
  }
  if (!p.session_sources.empty()) {
    s += "## Session Sources\n\n";
    for (const auto& src : p.session_sources) {
      s += "- **" + src.title + "** (" + src.source_kind + ") \xE2\x80\x94 " + src.state + "\n";
    }
    s += "\n";
  }
  s += "## Instructions\n\nFollow the goal above. Use the connected application tools when relevant. Refer to "
       "session sources for context and behavioral patterns.\n";
  return s;
}

// Lists each application slug under tools, matching the tools/<slug>.md files; with no
// applications, the tools key is left out.
std::string agent_config_yaml(const CompileAgentJobPayload& p) {
  std::string s = "# Auto-generated agent configuration\nagent:\n  name: " + p.agent_name + "\n  slug: " + p.agent_slug +
                  "\n";
  if (!p.application_sources.empty()) {
    s += "  tools:\n";
    for (const auto& a : p.application_sources) s += "    - " + a.application_slug + "\n";
  }
  return s;
}

std::string agent_tool_markdown(const CompileAgentApplicationSourcePayload& a) {
  std::string s = "# " + a.application_name + "\n\n";
  if (a.application_description) s += *a.application_description + "\n\n";
  s += "Application ID: " + a.application_id + "\nSlug: " + a.application_slug + "\n";
  if (a.application_project_path) s += "Project path: " + *a.application_project_path + "\n";
  if (a.application_build_status) s += "Build status: " + *a.application_build_status + "\n";
  s += "\n## Usage\n\nThis tool is backed by the **" + a.application_name + "** application. ";
  // Comparing the optional with "succeeded" is false when no status is set, which selects the
  // session-sources sentence.
  s += a.application_build_status == "succeeded"
           ? "The application has been compiled and its project is available on-device."
           : "Refer to the application's session sources for context.";
  s += "\n";
  return s;
}

DResult<void> materialize_agent_artifact(const DataFolder& agent_dir, const CompileAgentJobPayload& p,
                                         const std::string& compiled_at) {
  // The check also runs here, apart from compile_agent, so a direct call still refuses slugs that
  // cannot be file names before anything is created.
  OV_TRY(check_application_slugs(p));
  const std::uint64_t sessions = p.session_sources.size();
  const std::uint64_t apps = p.application_sources.size();
  DataTreeWriter w(agent_dir);
  OV_TRY(w.make_dirs("tools"));
  OV_TRY(w.make_dirs(".yelt"));
  // Initialized positionally in declaration order. application_source_count and tool_count both
  // take apps, since each application source gets one tool file. All counts are std::uint64_t, so
  // reordering the fields would swap them without a compile error.
  AgentManifest manifest{p.agent_id, p.agent_name, p.agent_slug, apps, compiled_at, p.agent_goal, sessions, apps};
  OV_TRY(w.write_file("yelt.agent.json", json::to_pretty(manifest)));
  OV_TRY(w.write_file("SKILL.md", agent_skill_markdown(p)));
  OV_TRY(w.write_file("config.yaml", agent_config_yaml(p)));
  for (const auto& a : p.application_sources) {
    OV_TRY(w.write_file(std::filesystem::path("tools") / (a.application_slug + ".md"), agent_tool_markdown(a)));
  }
  OV_TRY(w.write_file(".yelt/session-sources.json", source_list_json(p.session_sources)));
  OV_TRY(w.write_file(".yelt/application-sources.json", source_list_json(p.application_sources)));
  // The log repeats the manifest's identity and counts with status "built", under the same
  // positional rule as the manifest.
  AgentCompilationLog log{p.agent_id, p.agent_name, p.agent_slug, apps, compiled_at, sessions, "built", apps};
  OV_TRY(w.write_file(".yelt/compilation-log.json", json::to_pretty(log)));
  OV_TRY(w.write_file(".yelt/execution-state.json", json::to_pretty(AgentExecutionState{compiled_at, "compiled"})));
  return Ok();
}

CompileSettings CompileSettings::from_environment() {
  CompileSettings s;
  // An unset variable gives nullopt. A set but empty one gives an empty string, which
  // resolve_application_yelt_root treats as the working directory.
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  s.ostrel_home = env("OSTREL_HOME");
  s.skip_build_verification = env("YELT_SKIP_APPLICATION_BUILD_VERIFICATION");
  s.database_password = env("YELT_GENERATED_APPLICATION_DB_PASSWORD");
  return s;
}

DResult<CloudJobExecution> compile_agent(const cloud_messages::CloudRemoteJob& job, const std::string& device_name) {
  return compile_agent(job, device_name, CompileSettings::from_environment());
}

DResult<CloudJobExecution> compile_agent(const cloud_messages::CloudRemoteJob& job, const std::string& device_name,
                                         const CompileSettings& settings) {
  OV_ASSIGN_OR_RETURN(CompileAgentJobPayload payload, read_compile_agent_payload(job));
  // The folder name comes from agent_slug, or from agent_id unchanged when the slug normalizes to
  // nothing, which is why the error names agentId.
  const std::string slug = normalize_application_project_slug(payload.agent_slug, payload.agent_id);
  if (!usable_as_path_component(slug)) {
    return Err(DaemonError::message("compile-agent job payload was invalid: agentId cannot be used as a folder name"));
  }
  // Application slugs are checked before the data root is resolved, so a bad payload creates no
  // folders.
  OV_TRY(check_application_slugs(payload));
  OV_ASSIGN_OR_RETURN(DataFolder root, resolve_application_yelt_root(settings.ostrel_home));
  const DataFolder agent_dir = root.child("Agents").child(slug);
  // The job's updated_at_iso serves as the compile time written into every metadata file.
  OV_TRY(materialize_agent_artifact(agent_dir, payload, job.updated_at_iso));
  CloudJobExecution out;
  out.state = "succeeded";
  out.progress_percent = 100;
  out.summary = "Agent '" + payload.agent_name + "' compiled on " + device_name + "; artifact written to " +
                agent_dir.path().string() + " (" + std::to_string(payload.session_sources.size()) +
                " session sources, " + std::to_string(payload.application_sources.size()) + " application sources).";
  return out;
}

}  // namespace ov::jobs

/*
 * Runs a compile-application job. It normalizes the project slug, resolves the data root, writes
 * the project through materialize_application_project, optionally builds the back end and front
 * end, and records both outcomes in the project's compilation log. A failed build fails the whole
 * job before that log is written, while a tool that cannot be started only marks its check
 * skipped. The summary carries both check statuses.
 */
#include "daemon/jobs/compile_application.hpp"

#include <filesystem>

#include "common/json/record.hpp"
#include "daemon/core/command.hpp"
#include "daemon/jobs/application_project.hpp"
#include "daemon/jobs/compile_agent.hpp"
#include "daemon/jobs/compile_jobs.hpp"

namespace ov::jobs {
namespace {

constexpr std::string_view kSkippedBySwitch = "Verification skipped by YELT_SKIP_APPLICATION_BUILD_VERIFICATION.";
constexpr std::string_view kFrontendNotInstalled =
    "Frontend dependencies are not installed on the Ostrel Agent; ng build was skipped.";

// Keys are declared in ascending order; write_compilation_log fills these positionally, details
// before status.
struct CheckEntry {
  std::string details;
  std::string status;
  static constexpr auto json_fields() {
    using namespace ov::json;
    return record("CheckEntry", field("details", &CheckEntry::details), field("status", &CheckEntry::status));
  }
};

struct VerificationEntry {
  CheckEntry backend_dotnet_build;
  CheckEntry frontend_ng_build;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = VerificationEntry;
    return record("VerificationEntry", field("backendDotnetBuild", &S::backend_dotnet_build),
                  field("frontendNgBuild", &S::frontend_ng_build));
  }
};

struct ProjectCompilationLog {
  std::string status = "built";
  VerificationEntry verification;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = ProjectCompilationLog;
    return record("ProjectCompilationLog", field("status", &S::status), field("verification", &S::verification));
  }
};

// One build, as `user` when set: passed, skipped when the tool cannot be started, else
// the job's error.
DResult<std::pair<std::string, std::string>> run_check(const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       const std::filesystem::path& dir,
                                                       const CompileSettings& settings, std::string_view side,
                                                       const std::optional<uid_t>& user) {
  // Only a start failure, where the tool could not be launched at all, is tolerated as skipped.
  // Every other unsuccessful result ends the job with the command's text in the error.
  CommandResult r = run_command_with_deadline(program, args, settings.build_deadline, dir.string(), user);
  if (r.success) return std::pair<std::string, std::string>{"passed", r.text};
  if (r.start_failed) return std::pair<std::string, std::string>{"skipped", r.text};
  return Err(DaemonError::message(std::string(side) + " verification failed: " + r.text));
}

}  // namespace

DResult<void> write_compilation_log(const DataFolder& project_dir, const ApplicationBuildVerification& v) {
  // The log's status is "built" whatever the checks reported; skipped checks show only in their
  // own entries.
  ProjectCompilationLog log{"built", {{v.backend_details, v.backend_status}, {v.frontend_details, v.frontend_status}}};
  DataTreeWriter w(project_dir);
  return w.write_file(".yelt/compilation-log.json", json::to_pretty(log));
}

DResult<CloudJobExecution> compile_application(const cloud_messages::CloudRemoteJob& job,
                                               const std::string& device_name) {
  return compile_application(job, device_name, CompileSettings::from_environment());
}

DResult<CloudJobExecution> compile_application(const cloud_messages::CloudRemoteJob& job,
                                               const std::string& device_name, const CompileSettings& settings) {
  OV_ASSIGN_OR_RETURN(CompileApplicationJobPayload payload, read_compile_application_payload(job));
  // The folder name is the normalized project_slug, or application_id unchanged when nothing is
  // left, hence the error naming applicationId.
  const std::string slug = normalize_application_project_slug(payload.project_slug, payload.application_id);
  if (!usable_as_path_component(slug)) {
    return Err(DaemonError::message(
        "compile-application job payload was invalid: applicationId cannot be used as a folder name"));
  }
  OV_ASSIGN_OR_RETURN(DataFolder root, resolve_application_yelt_root(settings.ostrel_home));
  // The builds run what the project holds, and whoever owns the data tree can put code
  // there (node_modules, build files, files that the tools look for in parent folders): with
  // such an owner the project is given to that user and the builds run as that user.
  OV_ASSIGN_OR_RETURN(std::optional<fs::FileOwner> owner, DataTreeWriter(root).foreign_owner());
  DataFolder project = root.child("Projects").child(slug);
  // The owner is set on the project before anything is written, and build_user follows it. With no
  // foreign owner, the builds run as the daemon's own user.
  project.owner = owner;
  const std::optional<uid_t> build_user = owner ? std::optional<uid_t>(owner->uid) : std::nullopt;
  OV_TRY(materialize_application_project(project, payload, job.updated_at_iso, settings.database_password));

  ApplicationBuildVerification v;
  // Only the exact value "1" skips both builds; an unset variable or any other value, such as
  // "true", runs them.
  if (settings.skip_build_verification == "1") {
    v = {"skipped", std::string(kSkippedBySwitch), "skipped", std::string(kSkippedBySwitch)};
  } else {
    const std::filesystem::path dir = project.path();
    // The back end builds first. If it fails, the job returns here: the front end is not tried and
    // no compilation log is written, though the project files stay.
    OV_ASSIGN_OR_RETURN(auto backend, run_check(settings.dotnet_program, {"build"}, dir / "backend", settings,
                                                "backend", build_user));
    v.backend_status = backend.first;
    v.backend_details = backend.second;
    std::error_code ec;
    // The front end is built only when node_modules already exists. An error while checking counts
    // as absent, so the check is marked skipped.
    if (std::filesystem::is_directory(dir / "frontend" / "node_modules", ec)) {
      OV_ASSIGN_OR_RETURN(auto frontend, run_check(settings.npm_program, {"run", "build"}, dir / "frontend",
                                                   settings, "frontend", build_user));
      v.frontend_status = frontend.first;
      v.frontend_details = frontend.second;
    } else {
      v.frontend_status = "skipped";
      v.frontend_details = kFrontendNotInstalled;
    }
  }
  // Written last so the log holds the final statuses; a write failure here fails the job even when
  // both builds passed.
  OV_TRY(write_compilation_log(project, v));
  CloudJobExecution out;
  out.state = "succeeded";
  out.progress_percent = 100;
  out.summary = "Application '" + payload.application_name + "' compiled on " + device_name +
                "; project written to " + project.path().string() + " (backend verification: " + v.backend_status +
                ", frontend verification: " + v.frontend_status + ").";
  return out;
}

}  // namespace ov::jobs

// The compile-agent and compile-application remote jobs: each reads its payload from the
// claimed job and returns the job's execution, or an error the job cycle reports as failed.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "daemon/cloud_messages/remote_job.hpp"
#include "daemon/core/error.hpp"
#include "daemon/jobs/job_execution.hpp"

namespace ov::jobs {

// What the compile jobs take from their surroundings; from_environment() reads the process
// environment when the job runs.
struct CompileSettings {
  std::optional<std::string> ostrel_home;               // OSTREL_HOME
  std::optional<std::string> skip_build_verification;   // YELT_SKIP_APPLICATION_BUILD_VERIFICATION
  std::optional<std::string> database_password;         // YELT_GENERATED_APPLICATION_DB_PASSWORD
  std::string dotnet_program = "dotnet";
  std::string npm_program = "npm";
  std::chrono::seconds build_deadline{1200};

  static CompileSettings from_environment();
};

DResult<CloudJobExecution> compile_agent(const cloud_messages::CloudRemoteJob& job, const std::string& device_name);
DResult<CloudJobExecution> compile_agent(const cloud_messages::CloudRemoteJob& job, const std::string& device_name,
                                         const CompileSettings& settings);
DResult<CloudJobExecution> compile_application(const cloud_messages::CloudRemoteJob& job,
                                               const std::string& device_name);
DResult<CloudJobExecution> compile_application(const cloud_messages::CloudRemoteJob& job,
                                               const std::string& device_name, const CompileSettings& settings);

}  // namespace ov::jobs

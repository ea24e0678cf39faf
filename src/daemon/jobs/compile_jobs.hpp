// The compile-agent and compile-application remote jobs: each reads its payload from the
// claimed job and returns the job's execution, or an error the job cycle reports as failed.
#pragma once

#include <string>

#include "daemon/cloud_messages/remote_job.hpp"
#include "daemon/core/error.hpp"
#include "daemon/jobs/job_execution.hpp"

namespace ov::jobs {

DResult<CloudJobExecution> compile_agent(const cloud_messages::CloudRemoteJob& job, const std::string& device_name);
DResult<CloudJobExecution> compile_application(const cloud_messages::CloudRemoteJob& job,
                                               const std::string& device_name);

}  // namespace ov::jobs

// Job bodies that this build does not carry yet: each fails, so the job is reported failed.
#include "daemon/jobs/compile_jobs.hpp"

namespace ov::jobs {

DResult<CloudJobExecution> compile_agent(const cloud_messages::CloudRemoteJob& job, const std::string&) {
  return Err(DaemonError::message(job.action_kind + " is not available in this build"));
}

DResult<CloudJobExecution> compile_application(const cloud_messages::CloudRemoteJob& job, const std::string&) {
  return Err(DaemonError::message(job.action_kind + " is not available in this build"));
}

}  // namespace ov::jobs

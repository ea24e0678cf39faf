#include "daemon/jobs/compile_jobs.hpp"

namespace ov::jobs {

DResult<CloudJobExecution> compile_application(const cloud_messages::CloudRemoteJob& job,
                                               const std::string& device_name) {
  return compile_application(job, device_name, CompileSettings::from_environment());
}

DResult<CloudJobExecution> compile_application(const cloud_messages::CloudRemoteJob& job, const std::string&,
                                               const CompileSettings&) {
  return Err(DaemonError::message(job.action_kind + " is not available in this build"));
}

}  // namespace ov::jobs

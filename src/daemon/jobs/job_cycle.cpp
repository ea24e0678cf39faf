#include "daemon/jobs/job_cycle.hpp"

namespace ov::jobs {

DResult<std::optional<CloudJobOutcome>> process_cloud_job_once(const RuntimeDaemonConfig&,
                                                               const health::RuntimeHealthSnapshot&) {
  return std::optional<CloudJobOutcome>{};
}

}  // namespace ov::jobs

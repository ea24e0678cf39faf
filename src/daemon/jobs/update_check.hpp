// The check-for-updates job: refreshes the update status from the configured manifest,
// records the check in the update history and reports how many components have an update.
// It installs nothing.
//
// Order: the status is saved first, then one history entry ("check-for-updates") is appended;
// a failed status save appends none. A manifest that cannot be loaded is recorded and
// reported as a failed job, not as an error; only a failed write is an error.
#pragma once

#include <string>

#include "daemon/core/error.hpp"
#include "daemon/jobs/job_cycle.hpp"
#include "daemon/jobs/job_execution.hpp"

namespace ov::jobs {

DResult<CloudJobExecution> run_update_check(const CloudJobContext& context, const std::string& device_name);

}  // namespace ov::jobs

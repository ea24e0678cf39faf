// The job action dispatch: runs one claimed job by its action kind (22 kinds, matched whole
// and case-sensitive) and gives each kind its label for summaries and retry notes.
//
// An unknown kind is no error: it is a failed execution "{label} failed on {device}.". Every
// other failure comes back as an error, which the job cycle turns into a failed report. No
// action is retried, and work done before a failing step stays done.
#pragma once

#include <string>
#include <string_view>

#include "common/bootstrap_state.hpp"
#include "daemon/cloud_link/bridge_state.hpp"
#include "daemon/cloud_messages/remote_job.hpp"
#include "daemon/core/error.hpp"
#include "daemon/jobs/job_cycle.hpp"
#include "daemon/jobs/job_execution.hpp"
#include "provisioner/install_plan.hpp"

namespace ov::jobs {

// The label of an action kind; "Remote action" for any kind without one.
std::string_view action_label(std::string_view action_kind);

CloudJobExecution succeeded_execution(std::string summary);

DResult<CloudJobExecution> execute_cloud_job_locally(const CloudJobContext& context, const BootstrapState& bootstrap,
                                                     const provisioner::InstallPlan* install_plan,
                                                     const cloud_link::CloudBridgeState& bridge_state,
                                                     const cloud_messages::CloudRemoteJob& job,
                                                     const std::string& device_name);

}  // namespace ov::jobs

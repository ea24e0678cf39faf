// One remote job as the work loop sees it: claim at most one queued job, run it, report it.
//
// This build runs no remote jobs yet: it yields none.
#pragma once

#include <optional>
#include <string>

#include "daemon/core/config.hpp"
#include "daemon/core/error.hpp"
#include "daemon/health/monitor.hpp"

namespace ov::jobs {

// The loop logs the fields in this order.
struct CloudJobOutcome {
  std::string job_id;
  std::string action_kind;
  std::string state;
  bool uploaded_support_bundle = false;
  bool queued_for_retry = false;
};

// None without a cloud part, without bootstrap state or device id, or when nothing is queued.
DResult<std::optional<CloudJobOutcome>> process_cloud_job_once(const RuntimeDaemonConfig& config,
                                                               const health::RuntimeHealthSnapshot& snapshot);

}  // namespace ov::jobs

// The device maintenance jobs. reboot-device and runtime-cleanup hand their work to a
// transient one-shot unit that fires 3 s later, so the job can still be reported;
// clear-staged-config deletes the staged setup files (refused while local setup runs);
// factory-reset-device reopens onboarding and waits (100 ms polls, up to the context's
// factory_reset_timeout on the monotonic clock) for the onboarding service to write the
// bootstrap state again. Deletions skip a missing file; any other failure stops the job with
// that I/O error and what was deleted before stays deleted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/core/error.hpp"
#include "daemon/jobs/job_cycle.hpp"
#include "daemon/jobs/job_execution.hpp"

namespace ov::jobs {

inline constexpr std::string_view kOnboardingUnit = "yelt-ostrel-ble.service";

// The 8 arguments of the delayed reboot unit, named after `now_unix`.
std::vector<std::string> device_reboot_args(const std::string& systemctl_bin, std::uint64_t now_unix);

DResult<CloudJobExecution> schedule_device_reboot(const CloudJobContext& context, const std::string& device_name);
DResult<CloudJobExecution> schedule_runtime_cleanup(const CloudJobContext& context, const std::string& device_name);
DResult<CloudJobExecution> clear_staged_config(const CloudJobContext& context, const std::string& device_name);
DResult<CloudJobExecution> factory_reset_device(const CloudJobContext& context, const std::string& device_name);

}  // namespace ov::jobs

/*
 * Carries out the maintenance actions the dispatch calls. Each returns a succeeded execution whose
 * summary names the device, or an error that the job cycle reports as a failure. Reboot and
 * runtime cleanup only schedule work through systemd-run and succeed once it is accepted. Clearing
 * staged config and factory reset delete files themselves. Every systemctl or systemd-run call is
 * bounded by the shared job command deadline.
 */
#include "daemon/jobs/maintenance.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/text.hpp"
#include "common/time.hpp"
#include "daemon/core/command.hpp"
#include "daemon/jobs/dispatch.hpp"
#include "daemon/updates/handoff.hpp"
#include "provisioner/activation_context.hpp"

namespace ov::jobs {
namespace {

namespace stdfs = std::filesystem;

// Deleted in this order by both clearing and factory reset. A failure ends the loop and leaves the
// later names in place.
constexpr std::array<const char*, 3> kStagedFiles = {"staged-config.json", "staged-secrets.json",
                                                     "install-progress.json"};

// Deletes one file; a missing one is skipped.
DResult<void> delete_if_present(const stdfs::path& path) {
  // errno is read straight after unlink. A directory at the path fails instead of being removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err(DaemonError::last_os_error());
  return Ok{};
}

DResult<void> delete_staged_files(const stdfs::path& setup_root) {
  for (const char* name : kStagedFiles) OV_TRY(delete_if_present(setup_root / name));
  return Ok{};
}

CommandResult run_job_systemctl(const std::string& systemctl_bin, std::vector<std::string> args) {
  return run_command_with_deadline(systemctl_bin, args, updates::kJobCommandDeadline);
}

}  // namespace

// The unit name carries the timestamp; for example, 42 gives a unit name ending in "-42".
// --collect has systemd unload the unit after it runs even if it failed.
std::vector<std::string> device_reboot_args(const std::string& systemctl_bin, std::uint64_t now_unix) {
  return {"--unit",      "yelt-ostrel-reboot-handoff-" + std::to_string(now_unix),
          "--collect",   "--service-type=oneshot",
          "--on-active", "3s",
          decode_utf8_lossy(systemctl_bin), "reboot"};
}

// Success means only that systemd-run accepted the delayed unit. The reboot itself comes after
// this job returns and is reported.
DResult<CloudJobExecution> schedule_device_reboot(const CloudJobContext& context, const std::string& device_name) {
  CommandResult scheduled = run_command_with_deadline(
      context.systemd_run_bin, device_reboot_args(context.systemctl_bin, now_unix_seconds()),
      updates::kJobCommandDeadline);
  if (!scheduled.success) return Err(DaemonError::message(std::move(scheduled.text)));
  return succeeded_execution("Device reboot scheduled on " + device_name + ".");
}

DResult<CloudJobExecution> schedule_runtime_cleanup(const CloudJobContext& context, const std::string& device_name) {
  updates::RuntimeCleanupHandoffArgs args;
  args.systemctl_bin = context.systemctl_bin;
  args.daemon_binary_path = context.daemon_binary_path;
  args.history_path = context.history_path;
  args.update_status_path = context.update_status_path;
  args.setup_root = context.setup_root;
  CommandResult scheduled = updates::schedule_runtime_cleanup_handoff(context.systemd_run_bin, std::move(args));
  if (!scheduled.success) return Err(DaemonError::message(std::move(scheduled.text)));
  return succeeded_execution("Runtime cleanup scheduled on " + device_name + "; staged configuration is preserved.");
}

// A queued or running install refuses the job before anything is deleted. No install progress, or
// any other state, lets deletion go ahead.
DResult<CloudJobExecution> clear_staged_config(const CloudJobContext& context, const std::string& device_name) {
  const auto activation = provisioner::load_setup_activation_context(context.setup_root);
  if (activation.install_progress) {
    const auto state = activation.install_progress->state;
    if (state == provisioner::SetupInstallState::queued || state == provisioner::SetupInstallState::running) {
      return Err(DaemonError::message("recovery actions are unavailable while local setup orchestration is running"));
    }
  }
  OV_TRY(delete_staged_files(context.setup_root));
  return succeeded_execution("Staged configuration and install progress cleared on " + device_name + ".");
}

// The results of stop and reset-failed are ignored, so a unit that was not running does not stop
// the reset. Only a failed start stops it, and by then the files are already deleted.
DResult<CloudJobExecution> factory_reset_device(const CloudJobContext& context, const std::string& device_name) {
  const std::string unit(kOnboardingUnit);
  (void)run_job_systemctl(context.systemctl_bin, {"stop", unit});
  (void)run_job_systemctl(context.systemctl_bin, {"reset-failed", unit});
  OV_TRY(delete_if_present(context.state_path));
  OV_TRY(delete_if_present(context.bootstrap_complete_path));
  OV_TRY(delete_staged_files(context.setup_root));
  CommandResult started = run_job_systemctl(context.systemctl_bin, {"start", unit});
  if (!started.success) return Err(DaemonError::message(std::move(started.text)));

  // Polls every 100 ms for the state file to reappear. The 10 s default allows about 100 checks.
  // The file only has to exist; its content is not read.
  const auto deadline = std::chrono::steady_clock::now() + context.factory_reset_timeout;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    struct stat st {};
    if (::stat(context.state_path.c_str(), &st) == 0) {
      return succeeded_execution("Factory reset started on " + device_name +
                                 "; BLE onboarding is open while network access is preserved.");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Timing out is an error even though the files are deleted and the onboarding unit was started.
  return Err(DaemonError::message(context.state_path + " was not recreated before the factory-reset timeout elapsed"));
}

}  // namespace ov::jobs

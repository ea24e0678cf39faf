/*
 * Runs the check-for-updates job: trims the configured manifest source, records an unconfigured
 * status when there is none, and otherwise loads the manifest with the trust key and builds a
 * per-component status against the installed paths. All three outcomes pass through record_check,
 * which writes the status and then its history entry, and one checked_at stamps both.
 */
#include "daemon/jobs/update_check.hpp"

#include <chrono>

#include "common/redact.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "daemon/jobs/dispatch.hpp"
#include "daemon/updates/history.hpp"
#include "daemon/updates/manifest.hpp"
#include "daemon/updates/status.hpp"

namespace ov::jobs {
namespace {

constexpr std::string_view kAction = "check-for-updates";
constexpr std::string_view kFailedNote = "The last update refresh failed before any install step ran.";

// Saves `status`, then appends the check's entry built from it.
DResult<void> record_check(const CloudJobContext& context, const updates::UpdateStatus& status, std::string state,
                           const std::string& summary) {
  OV_TRY(updates::save_update_status(context.update_status_path, status));
  return updates::append_update_history_entry(
      context.update_status_path, updates::build_update_history_entry(std::string(kAction), std::move(state), status,
                                                                       summary, {}, {}, {}, false, status.note));
}

std::string available_summary(std::size_t count, const std::string& device_name) {
  // 0 gives "No updates available for X.", 1 the singular form, and 3 gives "3 updates are
  // available for X.".
  if (count == 0) return "No updates available for " + device_name + ".";
  if (count == 1) return "1 update is available for " + device_name + ".";
  return std::to_string(count) + " updates are available for " + device_name + ".";
}

}  // namespace

DResult<CloudJobExecution> run_update_check(const CloudJobContext& context, const std::string& device_name) {
  const std::uint64_t checked_at = now_unix_seconds();
  const std::string source(
      context.update_manifest_source ? trim_unicode_white_space(*context.update_manifest_source) : "");

  if (source.empty()) {
    const std::string summary = "No update manifest is configured for " + device_name + ".";
    OV_TRY(record_check(context, updates::unconfigured_update_status(checked_at), "unconfigured", summary));
    return succeeded_execution(summary);
  }

  auto loaded = updates::load_update_manifest(
      source, context.update_trust_public_key_path,
      std::chrono::duration_cast<std::chrono::milliseconds>(context.update_timeout));
  if (!loaded) {
    // The error text is cut to 200 characters, then redacted, and goes into both the job summary
    // and the history entry.
    const std::string failure = redact_secret_like_text(truncate_text(loaded.error().message, 200));
    const std::string summary = "Check updates failed on " + device_name + ": " + failure;
    OV_TRY(record_check(context,
                        updates::failed_update_status(source, checked_at, loaded.error(), std::string(kFailedNote)),
                        "failed", summary));
    CloudJobExecution failed;
    failed.state = "failed";
    failed.summary = summary;
    return failed;
  }

  updates::UpdateInstallPaths paths{context.daemon_binary_path,         context.local_api_binary_path,
                                    context.ble_binary_path,            context.local_discovery_helper_path,
                                    context.setup_ui_root,              context.setup_ui_nginx_config_path,
                                    context.systemd_unit_dir};
  const updates::UpdateStatus status = updates::build_update_status(
      source, checked_at, loaded->manifest.components, loaded->trust, context.health_snapshot, paths);
  std::size_t available = 0;
  for (const auto& component : status.components) {
    if (component.available) ++available;
  }
  const std::string summary = available_summary(available, device_name);
  OV_TRY(record_check(context, status, "succeeded", summary));
  return succeeded_execution(summary);
}

}  // namespace ov::jobs

/*
 * Runs one remote job cycle. It loads the bootstrap state, the install plan and the bridge state,
 * claims one job with the device credential, and runs it through the dispatch. It then uploads the
 * job's support bundle or posts its terminal state. The one bridge object is passed by reference
 * to every authenticated call, so a change made to it during the claim is still in it when the
 * report is sent. A delivery that fails becomes an outbox entry, and last_error says so.
 */
#include "daemon/jobs/job_cycle.hpp"

#include <utility>

#include "common/bootstrap_state.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "daemon/cloud_link/authenticated_call.hpp"
#include "daemon/cloud_link/outbox_queue.hpp"
#include "daemon/cloud_link/registration.hpp"
#include "daemon/cloud_link/replay_posts.hpp"
#include "daemon/jobs/dispatch.hpp"
#include "daemon/jobs/support_bundle.hpp"
#include "provisioner/install_plan.hpp"

namespace ov::jobs {
namespace {

using cloud_link::CloudBridgeState;
using cloud_messages::CloudRemoteJob;

// The limit given to truncate_text for any text bound for last_error or a cloud summary, so a long
// error display is cut before it is stored.
constexpr std::size_t kBridgeTextLimit = 200;

// Texts that reach the bridge state or the cloud: cut, then redacted.
std::string bridge_text(std::string_view text) { return redact_secret_like_text(truncate_text(text, kBridgeTextLimit)); }

// Writes `last_error` into a fresh read of the bridge state, changing nothing else in it.
DResult<void> record_last_error(const CloudSyncConfig& cloud, std::optional<std::string> last_error) {
  // A failed load returns before anything is written, so last_error keeps its old value and the
  // caller gets the load error.
  OV_ASSIGN_OR_RETURN(CloudBridgeState current, cloud_link::load_cloud_bridge_state(cloud.bridge_state_path));
  current.last_error = std::move(last_error);
  return cloud_link::save_cloud_bridge_state(cloud.bridge_state_path, current);
}

// Posts an empty JSON object to this device's claim-next path through the authenticated wrapper,
// which hands the credential to the lambda. An empty optional is read by the cycle as nothing
// queued.
DResult<std::optional<CloudRemoteJob>> claim_next_job(const CloudSyncConfig& cloud, CloudBridgeState& bridge,
                                                      const std::string& device_id) {
  const std::string path = cloud_link::device_api_path(device_id, "/jobs/claim-next");
  return cloud_link::device_authenticated_cloud_call(cloud, bridge, [&](const std::string& credential) {
    return cloud_link::post_signed_claim<CloudRemoteJob>(cloud, path, "{}", credential);
  });
}

// The terminal-state post is tried first. If it works, last_error takes a failed job's summary and
// is cleared for any other state. If it fails, the same four fields go into a job-status outbox
// entry, and last_error becomes "{label} queued for retry on {device}: {error}", cut and redacted.
// The outcome's state is the execution's state on both paths.
DResult<CloudJobOutcome> report_terminal_state(const CloudJobContext& context, CloudBridgeState& bridge,
                                               const std::string& device_id, const CloudRemoteJob& job,
                                               const CloudJobExecution& execution, const std::string& device_name) {
  // Both flags start false. Only the queued path sets one.
  CloudJobOutcome outcome{job.id, job.action_kind, execution.state, false, false};
  auto reported = cloud_link::post_job_terminal_state(context.cloud, bridge, device_id, job.id, execution.state,
                                                      execution.progress_percent, execution.summary,
                                                      execution.ostrel_session_id);
  if (reported) {
    OV_TRY(record_last_error(context.cloud, execution.state == "failed"
                                                ? std::optional<std::string>(execution.summary)
                                                : std::nullopt));
    return outcome;
  }
  cloud_link::CloudOutboxEntry::JobStatus entry;
  entry.queued_at_unix = now_unix_seconds();
  entry.device_id = device_id;
  entry.job_id = job.id;
  entry.request = cloud_messages::DeviceJobUpdateRequest{execution.state, execution.progress_percent,
                                                         execution.summary, execution.ostrel_session_id};
  // If queuing fails, that error returns before last_error is written.
  OV_TRY(cloud_link::queue_cloud_outbox_entry(context.cloud.outbox_path, cloud_link::CloudOutboxEntry{std::move(entry)},
                                              context.cloud.max_outbox_entries));
  OV_TRY(record_last_error(context.cloud, bridge_text(std::string(action_label(job.action_kind)) +
                                                      " queued for retry on " + device_name + ": " +
                                                      reported.error().display())));
  outcome.queued_for_retry = true;
  return outcome;
}

// Sends the bundle as a JSON file named after the device, in place of a terminal report. The
// outcome's state is "succeeded" whether the upload was delivered or queued. A delivered upload
// clears last_error. A failed one queues a support-bundle entry and records the failure under the
// fixed "Collect bundle" label.
DResult<CloudJobOutcome> upload_bundle(const CloudJobContext& context, CloudBridgeState& bridge,
                                       const std::string& device_id, const CloudRemoteJob& job, std::string bundle,
                                       const std::string& device_name) {
  const cloud_messages::SupportBundleIngestRequest request{job.id, build_support_bundle_file_name(device_name),
                                                           "application/json", std::move(bundle)};
  CloudJobOutcome outcome{job.id, job.action_kind, "succeeded", false, false};
  auto uploaded =
      cloud_link::device_authenticated_cloud_call(context.cloud, bridge, [&](const std::string& credential) {
        return cloud_link::upload_support_bundle(context.cloud, device_id, request, credential);
      });
  if (uploaded) {
    OV_TRY(record_last_error(context.cloud, std::nullopt));
    outcome.uploaded_support_bundle = true;
    return outcome;
  }
  cloud_link::CloudOutboxEntry::SupportBundle entry;
  entry.queued_at_unix = now_unix_seconds();
  entry.device_id = device_id;
  // The request is const and still in use by the lambda above, so the entry gets its own copy of
  // the bundle text.
  entry.request = request;
  OV_TRY(cloud_link::queue_cloud_outbox_entry(context.cloud.outbox_path, cloud_link::CloudOutboxEntry{std::move(entry)},
                                              context.cloud.max_outbox_entries));
  OV_TRY(record_last_error(context.cloud, bridge_text("Collect bundle queued for retry on " + device_name + ": " +
                                                      uploaded.error().display())));
  outcome.queued_for_retry = true;
  return outcome;
}

}  // namespace

// Copies paths and binaries from the daemon config one field at a time. ssh_user_home and
// factory_reset_timeout are not set here and keep their declared defaults.
CloudJobContext build_cloud_job_context(const RuntimeDaemonConfig& config, const CloudSyncConfig& cloud,
                                        const health::RuntimeHealthSnapshot& snapshot) {
  CloudJobContext c;
  c.cloud = cloud;
  c.state_path = config.state_path;
  c.history_path = config.history_path;
  c.update_status_path = config.update_status_path;
  c.bootstrap_complete_path = config.bootstrap_complete_path;
  c.update_manifest_source = config.update_manifest_source;
  c.update_trust_public_key_path = config.update_trust_public_key_path;
  c.update_timeout = config.update_timeout;
  c.systemctl_bin = config.systemctl_bin;
  c.systemd_run_bin = config.systemd_run_bin;
  c.daemon_binary_path = config.daemon_binary_path;
  c.local_api_binary_path = config.local_api_binary_path;
  c.ble_binary_path = config.ble_binary_path;
  c.local_discovery_helper_path = config.local_discovery_helper_path;
  c.setup_ui_root = config.setup_ui_root;
  c.setup_ui_nginx_config_path = config.setup_ui_nginx_config_path;
  c.systemd_unit_dir = config.systemd_unit_dir;
  c.setup_root = config.setup_root;
  c.ostrel_cli_path = cli_executable_path();
  c.health_snapshot = snapshot;
  return c;
}

DResult<std::optional<CloudJobOutcome>> process_cloud_job_once(const RuntimeDaemonConfig& config,
                                                               const health::RuntimeHealthSnapshot& snapshot) {
  // A config without a cloud section skips the cycle with none rather than an error.
  if (!config.cloud) return std::optional<CloudJobOutcome>{};
  return process_cloud_job_once_blocking(build_cloud_job_context(config, *config.cloud, snapshot));
}

// Every early return before the claim yields none without asking the cloud for a job, so a device
// that is not set up or has no device id leaves the queue untouched.
DResult<std::optional<CloudJobOutcome>> process_cloud_job_once_blocking(const CloudJobContext& context) {
  auto loaded = load_state(context.state_path);
  // Load errors for state and plan are converted into daemon errors. A missing file is not an
  // error but an empty optional.
  if (!loaded) return Err(DaemonError(std::move(loaded).error()));
  if (!*loaded || !(*loaded)->setup_complete) return std::optional<CloudJobOutcome>{};
  const BootstrapState& bootstrap = **loaded;

  auto plan = provisioner::load_install_plan(context.setup_root);
  if (!plan) return Err(DaemonError::from_provisioner(std::move(plan).error()));
  // A missing install plan is passed on as null rather than stopping the cycle.
  const provisioner::InstallPlan* install_plan = *plan ? &**plan : nullptr;

  OV_ASSIGN_OR_RETURN(CloudBridgeState bridge, cloud_link::load_cloud_bridge_state(context.cloud.bridge_state_path));
  if (!bridge.device_id) return std::optional<CloudJobOutcome>{};
  const std::string device_id = *bridge.device_id;

  OV_ASSIGN_OR_RETURN(std::optional<CloudRemoteJob> claimed, claim_next_job(context.cloud, bridge, device_id));
  if (!claimed) return std::optional<CloudJobOutcome>{};
  const CloudRemoteJob& job = *claimed;

  const std::string device_name = cloud_link::runtime_device_name(bootstrap.device.hostname, install_plan, bridge);
  // A dispatch error does not end the cycle. It becomes a failed execution whose summary is
  // "{label} failed on {device}: {error}", cut and redacted, so the claimed job still gets a
  // terminal report.
  auto executed = execute_cloud_job_locally(context, bootstrap, install_plan, bridge, job, device_name);
  CloudJobExecution execution;
  if (executed) {
    execution = std::move(executed).value();
  } else {
    execution.state = "failed";
    execution.summary = bridge_text(std::string(action_label(job.action_kind)) + " failed on " + device_name + ": " +
                                    executed.error().display());
  }

  // A bundle takes precedence: the job's terminal-state post is skipped, and the outcome comes
  // from the upload.
  if (execution.support_bundle) {
    std::string bundle = std::move(*execution.support_bundle);
    OV_ASSIGN_OR_RETURN(CloudJobOutcome outcome,
                        upload_bundle(context, bridge, device_id, job, std::move(bundle), device_name));
    return std::optional<CloudJobOutcome>(std::move(outcome));
  }
  OV_ASSIGN_OR_RETURN(CloudJobOutcome outcome,
                      report_terminal_state(context, bridge, device_id, job, execution, device_name));
  return std::optional<CloudJobOutcome>(std::move(outcome));
}

}  // namespace ov::jobs

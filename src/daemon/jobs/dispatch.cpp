/*
 * Turns a remote job's action kind into a local handler and its result. execute_cloud_job_locally
 * tries the six plain restarts in kRestarts first and then compares each other kind in turn. Each
 * handler returns a CloudJobExecution or an error. An unknown kind yields a "failed" execution
 * rather than an error. action_label gives each kind's display text from kLabels, falling back to
 * kRemoteAction, and that fallback also forms the summary for an unknown kind.
 */
#include "daemon/jobs/dispatch.hpp"

#include <array>
#include <chrono>
#include <utility>

#include "common/log.hpp"
#include "daemon/agent_config/mcp_credential_job.hpp"
#include "daemon/agent_config/provider_sync_job.hpp"
#include "daemon/core/command.hpp"
#include "daemon/gateway/cli_chat_turn.hpp"
#include "daemon/jobs/compile_jobs.hpp"
#include "daemon/jobs/maintenance.hpp"
#include "daemon/jobs/ssh_keys.hpp"
#include "daemon/jobs/support_bundle.hpp"
#include "daemon/jobs/update_check.hpp"
#include "daemon/updates/apply.hpp"
#include "daemon/updates/handoff.hpp"
#include "provisioner/paths.hpp"
#include "provisioner/provisioner.hpp"

namespace ov::jobs {
namespace {

// This text is both the label of sync-provider-config and the fallback label for any kind not in
// kLabels.
constexpr std::string_view kRemoteAction = "Remote action";
// Three kinds restart this one unit: restart-gateway, restart-ostrel and sync-provider-config.
constexpr std::string_view kGatewayUnit = "yelt-ostrel-gateway.service";

struct KindLabel {
  std::string_view kind;
  std::string_view label;
};

// The declared size must match the entry count, since any missing entries would be empty
// string_views. Lookup scans the entries in order, and the first match wins.
constexpr std::array<KindLabel, 22> kLabels = {{
    {"restart-ble", "Restart BLE onboarding"},
    {"restart-nginx", "Restart Nginx"},
    {"restart-avahi", "Restart local discovery"},
    {"restart-gateway", "Restart gateway"},
    {"restart-ostrel", "Restart Ostrel"},
    {"restart-local-api", "Restart local API"},
    {"restart-daemon", "Restart daemon"},
    {"reboot-device", "Reboot device"},
    {"runtime-cleanup", "Runtime cleanup"},
    {"check-for-updates", "Check updates"},
    {"apply-updates", "Apply updates"},
    {"compile-agent", "Compile agent"},
    {"compile-application", "Build app"},
    {"clear-staged-config", "Clear staged config"},
    {"configure-ssh-access", "Install SSH key"},
    {"revoke-ssh-access", "Remove SSH key"},
    {"factory-reset-device", "Factory reset device"},
    {"sync-provider-config", kRemoteAction},
    {"create-ostrel-session", "Create Ostrel session"},
    {"repair-runtime-access", "Repair runtime access"},
    {"refresh-mcp-credential", "Refresh MCP configuration"},
    {"collect-support-bundle", "Collect bundle"},
}};

// The six plain service restarts: the unit and the summary's text before " on {device}.".
struct ServiceRestart {
  std::string_view kind;
  std::string_view unit;
  std::string_view what;
};

// restart-gateway and restart-ostrel restart the same unit but report different texts. For
// example, restart-nginx yields "Nginx restarted on {device}.".
constexpr std::array<ServiceRestart, 6> kRestarts = {{
    {"restart-ble", "yelt-ostrel-ble.service", "BLE onboarding restarted"},
    {"restart-nginx", "nginx.service", "Nginx restarted"},
    {"restart-avahi", "avahi-daemon.service", "Local discovery restarted"},
    {"restart-gateway", kGatewayUnit, "Gateway restarted"},
    {"restart-ostrel", kGatewayUnit, "Ostrel restarted"},
    {"restart-local-api", "yelt-ostrel-local-api.service", "Local API restarted"},
}};

// One service-manager call of a job, bounded like all of them; its failure text as a
// message error.
DResult<void> run_job_systemctl(const std::string& systemctl_bin, std::vector<std::string> args) {
  // The call is bounded by updates::kJobCommandDeadline. On failure, the command's text becomes
  // the error message unchanged, so the job fails with it.
  CommandResult result = run_command_with_deadline(systemctl_bin, args, updates::kJobCommandDeadline);
  if (!result.success) return Err(DaemonError::message(std::move(result.text)));
  return Ok{};
}

DResult<CloudJobExecution> sync_provider_config(const CloudJobContext& context,
                                                const cloud_messages::CloudRemoteJob& job,
                                                const std::string& device_name) {
  // The configuration is written before the gateway is restarted, and a failure in either step
  // returns its error and stops the job.
  OV_ASSIGN_OR_RETURN(agent_config::ProviderConfigSyncState state,
                      agent_config::sync_provider_configuration(context.setup_root, job, context.update_timeout));
  OV_TRY(run_job_systemctl(context.systemctl_bin, {"restart", std::string(kGatewayUnit)}));
  // With no providers, the summary reports a clear, and catalogs are not counted.
  if (state.providers.empty()) {
    return succeeded_execution("Provider configuration cleared on " + device_name +
                               "; the managed gateway was restarted with no synced providers.");
  }
  std::size_t refreshed = 0;
  // Only catalogs with a refresh time set are counted. For example, 3 providers and 2 refreshed
  // catalogs give "3 provider configuration(s) materialized and 2 catalog refresh(es) completed.".
  for (const auto& catalog : state.catalogs) {
    if (catalog.models_refreshed_at_unix) ++refreshed;
  }
  return succeeded_execution("Provider configuration synced on " + device_name + "; " +
                             std::to_string(state.providers.size()) + " provider configuration(s) materialized and " +
                             std::to_string(refreshed) + " catalog refresh(es) completed.");
}

DResult<CloudJobExecution> create_ostrel_session(const CloudJobContext& context, const std::string& device_name) {
  // Runs a single chat turn with the prompt "Session init" and a 30-second limit. The new
  // session's ID is taken from the result's second member.
  OV_ASSIGN_OR_RETURN(gateway::OstrelChatTurnResult turn,
                      gateway::run_ostrel_chat_turn(context.ostrel_cli_path, "Session init", "", std::nullopt,
                                                    std::nullopt, std::chrono::seconds(30)));
  const std::optional<std::string>& active_session_id = turn.second;
  // A turn that returns no ID is an error, so the job is reported as failed.
  if (!active_session_id) {
    return Err(DaemonError::message("Ostrel chat session creation did not return a session ID."));
  }
  const std::string& id = *active_session_id;
  log::info("Created Ostrel session for cloud gateway session", {log::field("ostrel_session_id", id)});
  CloudJobExecution execution = succeeded_execution("Ostrel session " + id + " created on " + device_name + ".");
  // The ID is carried as a field of the execution as well as in its summary.
  execution.ostrel_session_id = id;
  return execution;
}

DResult<CloudJobExecution> apply_updates(const CloudJobContext& c, const std::string& device_name) {
  // The state and summary come from the update outcome as given, not from succeeded_execution, so
  // this job can end in a state other than "succeeded".
  OV_ASSIGN_OR_RETURN(updates::UpdateApplyOutcome outcome,
                      updates::apply_available_updates(
                          c.systemctl_bin, c.systemd_run_bin, c.daemon_binary_path, c.local_api_binary_path,
                          c.ble_binary_path, c.local_discovery_helper_path, c.setup_ui_root,
                          c.setup_ui_nginx_config_path, c.systemd_unit_dir, c.update_status_path,
                          c.update_manifest_source, c.update_trust_public_key_path, c.update_timeout, c.setup_root,
                          c.health_snapshot, device_name));
  CloudJobExecution execution;
  execution.state = std::move(outcome.state);
  execution.summary = std::move(outcome.summary);
  return execution;
}

DResult<CloudJobExecution> repair_runtime_access(const CloudJobContext& context, const std::string& device_name) {
  // The provisioner's paths are rooted at "phase3" under the setup root, and its error's display
  // text becomes the job's message.
  const provisioner::Provisioner provisioner(
      provisioner::ProvisionerPaths(std::filesystem::path(context.setup_root) / "phase3"));
  if (auto repaired = provisioner.repair_runtime_access(); !repaired) {
    return Err(DaemonError::message(repaired.error().display()));
  }
  return succeeded_execution("Managed runtime access repaired on " + device_name + ".");
}

DResult<CloudJobExecution> collect_support_bundle(const CloudJobContext& context, const BootstrapState& bootstrap,
                                                  const provisioner::InstallPlan* install_plan,
                                                  const cloud_link::CloudBridgeState& bridge_state,
                                                  const cloud_messages::CloudRemoteJob& job,
                                                  const std::string& device_name) {
  // A failure to build the bundle returns that error in place of this execution; on success, the
  // bundle text travels in the execution's support_bundle field.
  CloudJobExecution execution = succeeded_execution("Support bundle collected from " + device_name + ".");
  OV_ASSIGN_OR_RETURN(std::string bundle,
                      build_support_bundle_artifact(context.history_path, context.update_status_path, bootstrap,
                                                    device_name, install_plan, context.setup_root,
                                                    context.health_snapshot, bridge_state, job));
  execution.support_bundle = std::move(bundle);
  return execution;
}

}  // namespace

std::string_view action_label(std::string_view action_kind) {
  // Linear scan in table order; a kind that is not listed gets kRemoteAction.
  for (const auto& entry : kLabels) {
    if (entry.kind == action_kind) return entry.label;
  }
  return kRemoteAction;
}

// Only the state and summary are set here; handlers add any other fields themselves.
CloudJobExecution succeeded_execution(std::string summary) {
  CloudJobExecution execution;
  execution.state = "succeeded";
  execution.summary = std::move(summary);
  return execution;
}

DResult<CloudJobExecution> execute_cloud_job_locally(const CloudJobContext& context, const BootstrapState& bootstrap,
                                                     const provisioner::InstallPlan* install_plan,
                                                     const cloud_link::CloudBridgeState& bridge_state,
                                                     const cloud_messages::CloudRemoteJob& job,
                                                     const std::string& device_name) {
  const std::string& kind = job.action_kind;
  // The restarts are checked first, so a kind found in kRestarts never reaches the comparisons
  // below.
  for (const auto& restart : kRestarts) {
    if (restart.kind != kind) continue;
    OV_TRY(run_job_systemctl(context.systemctl_bin, {"restart", std::string(restart.unit)}));
    return succeeded_execution(std::string(restart.what) + " on " + device_name + ".");
  }
  if (kind == "restart-daemon") {
    // The daemon is not restarted here: the restart is only scheduled through the handoff, and the
    // summary says so.
    CommandResult scheduled =
        updates::schedule_delayed_daemon_restart_handoff(context.systemd_run_bin, context.systemctl_bin);
    if (!scheduled.success) return Err(DaemonError::message(std::move(scheduled.text)));
    return succeeded_execution("Runtime daemon restart scheduled on " + device_name + ".");
  }
  if (kind == "reboot-device") return schedule_device_reboot(context, device_name);
  if (kind == "runtime-cleanup") return schedule_runtime_cleanup(context, device_name);
  if (kind == "check-for-updates") return run_update_check(context, device_name);
  if (kind == "apply-updates") return apply_updates(context, device_name);
  // The compile jobs get only the job and the device name, none of the context.
  if (kind == "compile-agent") return compile_agent(job, device_name);
  if (kind == "compile-application") return compile_application(job, device_name);
  if (kind == "clear-staged-config") return clear_staged_config(context, device_name);
  if (kind == "configure-ssh-access") {
    return configure_ssh_access(context.systemctl_bin, job, device_name, context.ssh_user_home);
  }
  if (kind == "revoke-ssh-access") return revoke_ssh_access(device_name, context.ssh_user_home);
  if (kind == "factory-reset-device") return factory_reset_device(context, device_name);
  if (kind == "sync-provider-config") return sync_provider_config(context, job, device_name);
  if (kind == "create-ostrel-session") return create_ostrel_session(context, device_name);
  if (kind == "repair-runtime-access") return repair_runtime_access(context, device_name);
  if (kind == "refresh-mcp-credential") {
    // The summary names the manifest path that the refresh returned.
    OV_ASSIGN_OR_RETURN(std::filesystem::path manifest,
                        agent_config::refresh_mcp_credential(context.setup_root, job));
    return succeeded_execution("MCP configuration refreshed on " + device_name +
                               "; managed Ostrel MCP manifest written to " + manifest.string() + ".");
  }
  if (kind == "collect-support-bundle") {
    return collect_support_bundle(context, bootstrap, install_plan, bridge_state, job, device_name);
  }
  // Every kind in kLabels is handled above, so an unknown kind always gets the label "Remote
  // action", giving "Remote action failed on {device}.". It is returned as a value, not as an
  // error.
  CloudJobExecution unknown;
  unknown.state = "failed";
  unknown.summary = std::string(action_label(kind)) + " failed on " + device_name + ".";
  return unknown;
}

}  // namespace ov::jobs

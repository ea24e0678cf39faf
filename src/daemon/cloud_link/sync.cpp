/*
 * Runs one cloud sync cycle end to end. It reads the onboarding state, install plan and bridge
 * state from disk, builds the registration payload, registers the device or exchanges for a
 * credential, builds the telemetry record and, with a credential, replays the outbox before
 * uploading. The bridge state is loaded once, changed in memory and saved after each step that
 * alters it, so a failure later in the cycle keeps what was already recorded. sync_cloud_bridge
 * wraps the blocking cycle and turns any exception into that cycle's error.
 */
#include "daemon/cloud_link/sync.hpp"

#include <cctype>
#include <exception>

#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "daemon/agent_config/cloud_sync_services.hpp"
#include "daemon/cloud_link/authenticated_call.hpp"
#include "daemon/cloud_link/bridge_state.hpp"
#include "daemon/cloud_link/outbox_queue.hpp"
#include "daemon/cloud_link/outbox_replay.hpp"
#include "daemon/cloud_link/registration.hpp"
#include "provisioner/install_plan.hpp"

namespace ov::cloud_link {
namespace {

void warn_and_continue(std::string_view message, const DaemonError& error) {
  // The detail is cut to 200 characters and then passed through secret redaction before it is
  // logged.
  log::warn(message, {log::field("detail", redact_secret_like_text(truncate_text(error.display(), 200)))});
}

// With a plan, only enabled gateways count (three listed, one disabled, gives 2); without one, the
// snapshot decides, which gives 0 or 1.
std::uint32_t gateway_count(const std::optional<provisioner::InstallPlan>& plan,
                            const health::RuntimeHealthSnapshot& snapshot) {
  if (!plan) return gateway_count_without_plan(snapshot);
  std::uint32_t count = 0;
  for (const auto& gateway : plan->gateways) {
    if (gateway.enabled) ++count;
  }
  return count;
}

std::string model_provider(const std::optional<provisioner::InstallPlan>& plan,
                           const health::RuntimeHealthSnapshot& snapshot) {
  // The plan's provider kind wins; otherwise the snapshot's recorded kind, otherwise the literal
  // "unknown".
  if (plan && plan->llm_provider) return plan->llm_provider->kind;
  return snapshot.runtime_artifacts.provider_kind.value_or("unknown");
}

// The install plan, its errors in the daemon's own cases.
DResult<std::optional<provisioner::InstallPlan>> load_install_plan_for_daemon(const std::filesystem::path& setup_root) {
  auto plan = provisioner::load_install_plan(setup_root);
  if (plan) return std::move(plan).value();
  // Provisioner errors are wrapped into DaemonError so the cycle's OV_ASSIGN_OR_RETURN can pass
  // them on.
  return Err(DaemonError::from_provisioner(std::move(plan).error()));
}

bool has_text(const std::optional<std::string>& s) { return s.has_value() && !s->empty(); }

// The count of entries in the outbox file (an unreadable file is moved aside first).
DResult<std::uint64_t> pending_outbox_entries(const CloudSyncConfig& cloud) {
  OV_ASSIGN_OR_RETURN(CloudOutbox outbox, load_cloud_outbox_for_change(cloud.outbox_path));
  // Counts entries of every kind, not only queued telemetry.
  return static_cast<std::uint64_t>(outbox.entries.size());
}

}  // namespace

// The serial number wins unless it is absent or only white space. Otherwise the MAC, e.g. "
// aa:bb:cc:dd:ee:0f ", becomes "MAC-AABBCCDDEE0F"; only colons are removed, so a dashed MAC keeps
// its dashes.
DResult<std::string> registration_serial_number(const BootstrapState& bootstrap) {
  const auto& device = bootstrap.device;
  if (has_text(device.serial_number)) {
    std::string trimmed(trim_unicode_white_space(*device.serial_number));
    if (!trimmed.empty()) return trimmed;
  }
  if (has_text(device.primary_mac)) {
    std::string_view trimmed = trim_unicode_white_space(*device.primary_mac);
    if (!trimmed.empty()) {
      std::string mac;
      for (char c : trimmed) {
        if (c != ':') mac += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      return "MAC-" + mac;
    }
  }
  return Err(DaemonError::message("cloud registration requires a serial number or primary MAC in bootstrap state"));
}

DResult<std::optional<CloudSyncOutcome>> sync_cloud_bridge_blocking(const CloudSyncConfig& cloud,
                                                                    const SyncPaths& paths,
                                                                    const health::RuntimeHealthSnapshot& snapshot,
                                                                    const TelemetryProbes& probes) {
  using Outcome = std::optional<CloudSyncOutcome>;

  // 1. Onboarding state: nothing happens before setup is complete.
  auto loaded = load_state(paths.bootstrap_state);
  // A load error fails the cycle, while a missing state or incomplete setup ends it with no
  // outcome and no cloud traffic.
  if (!loaded) return Err(DaemonError(std::move(loaded).error()));
  if (!loaded.value() || !loaded.value()->setup_complete) return Outcome{};
  const BootstrapState bootstrap = std::move(*loaded.value());

  // 2. Managed MCP files; a failure is only reported.
  if (auto repaired = agent_config::repair_managed_mcp_prompt_and_skill(paths.setup_root); !repaired) {
    warn_and_continue("Managed MCP prompt/skill repair failed during cloud bridge sync; continuing", repaired.error());
  }

  // 3-5. Install plan, bridge state, device name.
  OV_ASSIGN_OR_RETURN(std::optional<provisioner::InstallPlan> plan, load_install_plan_for_daemon(paths.setup_root));
  OV_ASSIGN_OR_RETURN(CloudBridgeState state, load_cloud_bridge_state(cloud.bridge_state_path));
  std::string device_name = runtime_device_name(bootstrap.device.hostname, plan ? &*plan : nullptr, state);

  // 6. Registration payload, built in every cycle.
  CloudRegistrationPayload payload;
  // The payload is built even for a registered device, so a device without a serial number or MAC
  // fails every cycle here, before any request.
  OV_ASSIGN_OR_RETURN(payload.serial_number, registration_serial_number(bootstrap));
  payload.device_name = device_name;
  payload.site = std::string(kRegistrationSite);
  payload.firmware_version = std::string(kFirmwareVersion);
  payload.gateway_count = gateway_count(plan, snapshot);
  payload.model_provider = model_provider(plan, snapshot);
  payload.network_addresses = current_network_addresses(probes.inventory);
  payload.ostrel_version = runtime_version_text(snapshot);
  payload.local_address = current_local_address(bootstrap, snapshot, probes.inventory);

  // 7. Registration, or the credential exchange.
  if (!state.device_id) {
    // The attempt time is set before the request but saved only on success, because a failed
    // post_register_device returns before the save.
    state.last_registration_attempt_unix = now_unix_seconds();
    OV_ASSIGN_OR_RETURN(auto reply, post_register_device(cloud, payload));
    state.device_id = reply.device_id;
    state.device_name = reply.device_name;
    state.claim_code = reply.claim_code;
    state.claim_state = reply.claim_state;
    state.claim_token = reply.claim_token;
    state.credential_exchange_path = reply.credential_exchange_path;
    state.registered_at_unix = parse_iso_to_unix(reply.registered_at_iso);
    state.last_error.reset();
    // Saved at once so the new device id survives any failure later in this cycle.
    OV_TRY(save_cloud_bridge_state(cloud.bridge_state_path, state));
  } else if (!state.device_credential) {
    // exchange_device_credential_if_possible may leave the credential unset; step 12 then ends the
    // cycle without uploading.
    OV_TRY(exchange_device_credential_if_possible(cloud, state));
  }

  // 8.
  if (!state.device_id) return Err(DaemonError::message("cloud bridge did not produce a device id"));
  const std::string device_id = *state.device_id;

  // 9-10. Update status and provider state.
  OV_ASSIGN_OR_RETURN(std::optional<updates::UpdateStatus> update_status,
                      updates::load_update_status(paths.update_status));
  std::optional<cloud_messages::DeviceProviderSyncTelemetry> provider_sync;
  std::optional<std::vector<cloud_messages::DeviceProviderCatalogTelemetry>> catalogs;
  auto provider_state =
      agent_config::load_effective_provider_sync_state(paths.setup_root, paths.ostrel_cli, cloud.request_timeout);
  if (!provider_state) {
    warn_and_continue("Unable to refresh provider sync telemetry before upload; continuing with health-only telemetry",
                      provider_state.error());
  } else if (provider_state.value()) {
    const auto& ps = *provider_state.value();
    // emplace makes catalogs present even when the state lists none, so the record carries an
    // empty list rather than no field.
    catalogs.emplace();
    for (const auto& catalog : ps.catalogs) catalogs->push_back(agent_config::device_provider_catalog_from_state(catalog));
    provider_sync = agent_config::device_provider_sync_from_state(ps);
  }

  // 11. The telemetry record, built in every cycle that gets here.
  TelemetryInputs inputs{device_name,
                         bootstrap,
                         payload.gateway_count,
                         snapshot,
                         update_status ? &*update_status : nullptr,
                         provider_sync ? &*provider_sync : nullptr,
                         catalogs ? &*catalogs : nullptr};
  // inputs points at update_status, provider_sync and catalogs in this frame;
  // build_telemetry_request copies what it uses into record, so inputs must not outlive this call.
  cloud_messages::DeviceTelemetryIngestRequest record = build_telemetry_request(inputs, probes);

  // 12. Without a credential: no replay, no upload.
  if (!state.device_credential) {
    // A registered device still waiting for a credential ends the cycle successfully: the error is
    // cleared, the outbox is counted but not replayed, and jobs and turns report as zero.
    state.last_error.reset();
    OV_TRY(save_cloud_bridge_state(cloud.bridge_state_path, state));
    OV_ASSIGN_OR_RETURN(std::uint64_t pending, pending_outbox_entries(cloud));
    return Outcome(CloudSyncOutcome{device_id, record.health, 0, 0, pending, false});
  }

  // 13. Replay, then upload.
  state.last_telemetry_attempt_unix = now_unix_seconds();
  // A failed replay is recorded, redacted, and saved, but the upload still goes ahead; a later
  // failed upload overwrites last_error.
  if (auto flushed = flush_cloud_outbox(cloud, state); !flushed) {
    state.last_error = redact_secret_like_text(flushed.error().display());
    OV_TRY(save_cloud_bridge_state(cloud.bridge_state_path, state));
  }
  // The lambda captures device_id and record by reference; both outlive the call. state is passed
  // so the helper can act on the stored credential.
  auto uploaded = device_authenticated_cloud_call(cloud, state, [&](const std::string& credential) {
    return post_telemetry(cloud, device_id, record, credential);
  });

  // 14. The upload's outcome.
  if (uploaded) {
    const auto& reply = uploaded.value();
    state.last_telemetry_accepted_unix = parse_iso_to_unix(reply.accepted_at_iso);
    OV_ASSIGN_OR_RETURN(std::uint64_t left, clear_queued_telemetry_outbox_entry(cloud.outbox_path, device_id));
    // last_error is cleared only when the outbox is empty, so an earlier replay error stays while
    // entries remain.
    if (left == 0) state.last_error.reset();
    OV_TRY(save_cloud_bridge_state(cloud.bridge_state_path, state));
    // The device id and the job and turn counts come from the server's reply, not from the stored
    // state.
    return Outcome(CloudSyncOutcome{reply.device_id, reply.latest_health, reply.queued_job_count,
                                    reply.queued_turn_count, left, state.device_credential.has_value()});
  }

  // A failed upload queues this record with the current time, capped by max_outbox_entries; the
  // cycle still succeeds, and the error lives only in the saved state.
  CloudOutboxEntry::Telemetry queued{now_unix_seconds(), device_id, record};
  OV_ASSIGN_OR_RETURN(std::uint64_t pending,
                      queue_cloud_outbox_entry(cloud.outbox_path, CloudOutboxEntry{std::move(queued)},
                                               cloud.max_outbox_entries));
  state.last_error = redact_secret_like_text(uploaded.error().display());
  OV_TRY(save_cloud_bridge_state(cloud.bridge_state_path, state));
  return Outcome(CloudSyncOutcome{device_id, record.health, 0, 0, pending, state.device_credential.has_value()});
}

DResult<std::optional<CloudSyncOutcome>> sync_cloud_bridge(const RuntimeDaemonConfig& config,
                                                           const health::RuntimeHealthSnapshot& snapshot) {
  // Without a cloud section no file is read and the cycle yields none.
  if (!config.cloud) return std::optional<CloudSyncOutcome>{};
  SyncPaths paths{config.state_path, config.setup_root, config.update_status_path, config.ostrel_cli_path};
  // The cycle runs inline on the loop's thread; anything thrown below is this cycle's failure
  // alone, never the daemon's.
  try {
    // probes takes its default, the system probes; each catch below maps an exception to this
    // cycle's error only.
    return sync_cloud_bridge_blocking(*config.cloud, paths, snapshot);
  } catch (const std::exception& e) {
    return Err(DaemonError::message(std::string("cloud sync task join error: ") + e.what()));
  } catch (...) {
    return Err(DaemonError::message("cloud sync task join error: unknown exception"));
  }
}

}  // namespace ov::cloud_link

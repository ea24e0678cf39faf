/*
 * Locates, saves and reports the provider state file. The path is built from the setup root's
 * text, saving goes through the atomic file writer, and two projections turn a state or a catalog
 * into the telemetry messages sent to the cloud, carrying the names of secrets but never their
 * values.
 */
#include "daemon/agent_config/provider_state.hpp"

#include "common/fs.hpp"
#include "common/time.hpp"
#include "provisioner/paths.hpp"

namespace ov::agent_config {

std::filesystem::path provider_config_sync_state_path(const std::filesystem::path& setup_root) {
  // With setup root "/srv/x/setup" this gives "/srv/x/runtime/provider-config-state.json".
  auto parent = provisioner::lexical_parent(setup_root).value_or(setup_root);
  return parent / "runtime" / "provider-config-state.json";
}

DResult<void> save_provider_config_sync_state(const std::filesystem::path& path, const ProviderConfigSyncState& state) {
  auto written = fs::write_file_atomic(path, json::to_pretty(state), kProviderStateFileMode, "tmp");
  // The writer's I/O error is wrapped unchanged, so callers see the filesystem cause.
  if (!written) return Err(DaemonError(std::move(written).error()));
  return Ok();
}

cloud_messages::DeviceProviderSyncTelemetry device_provider_sync_from_state(const ProviderConfigSyncState& state) {
  cloud_messages::DeviceProviderSyncTelemetry out;
  out.providers.reserve(state.providers.size());
  for (const auto& entry : state.providers) {
    cloud_messages::DeviceProviderSyncEntryTelemetry t;
    t.kind = entry.kind;
    t.settings = entry.settings;
    // Only the key of each secret is copied; iterating the map makes secret_fields come out in
    // ascending key order.
    for (const auto& secret : entry.secrets) t.secret_fields.push_back(secret.first);
    t.default_model = entry.default_model;
    out.providers.push_back(std::move(t));
  }
  out.selected_provider = state.selected_provider;
  out.selected_model = state.selected_model;
  // A state that was never applied leaves the ISO time absent.
  if (state.last_applied_at_unix) out.last_applied_at_iso = utc_iso_from_unix_seconds(*state.last_applied_at_unix);
  return out;
}

cloud_messages::DeviceProviderCatalogTelemetry device_provider_catalog_from_state(const ProviderCatalogState& catalog) {
  cloud_messages::DeviceProviderCatalogTelemetry out;
  out.kind = catalog.kind;
  out.endpoint_label = catalog.endpoint_label;
  out.api_key_state = catalog.api_key_state;
  out.models_refreshed_at_iso = catalog.models_refreshed_at_iso;
  out.models = catalog.models;
  return out;
}

}  // namespace ov::agent_config

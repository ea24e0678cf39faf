/*
 * Turns stored provider sync and catalog states into the telemetry messages of cloud sync. Each
 * state already carries its telemetry record, so each projection returns a copy of that field.
 */
#include "daemon/agent_config/cloud_sync_services.hpp"

namespace ov::agent_config {

DResult<std::optional<ProviderConfigSyncState>> load_effective_provider_sync_state(const std::filesystem::path&,
                                                                                   const std::string&,
                                                                                   std::chrono::seconds) {
  return std::optional<ProviderConfigSyncState>{};
}

cloud_messages::DeviceProviderSyncTelemetry device_provider_sync_from_state(const ProviderConfigSyncState& state) {
  return state.telemetry;
}

cloud_messages::DeviceProviderCatalogTelemetry device_provider_catalog_from_state(const ProviderCatalogState& catalog) {
  return catalog.telemetry;
}

}  // namespace ov::agent_config

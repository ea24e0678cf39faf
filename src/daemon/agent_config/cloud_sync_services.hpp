// What the cloud sync cycle uses of the agent configuration: the managed MCP repair
// (mcp_repair.hpp) and the effective provider state with its telemetry projections.
//
// This build has no provider configuration yet: no provider state is configured.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon/agent_config/mcp_repair.hpp"
#include "daemon/cloud_messages/provider_telemetry.hpp"
#include "daemon/core/error.hpp"

namespace ov::agent_config {

struct ProviderCatalogState {
  cloud_messages::DeviceProviderCatalogTelemetry telemetry;
  std::optional<std::uint64_t> models_refreshed_at_unix;
};

struct ProviderConfigSyncState {
  cloud_messages::DeviceProviderSyncTelemetry telemetry;
  std::vector<cloud_messages::DeviceProviderSyncEntryTelemetry> providers;
  std::vector<ProviderCatalogState> catalogs;
};

DResult<std::optional<ProviderConfigSyncState>> load_effective_provider_sync_state(
    const std::filesystem::path& setup_root, const std::string& ostrel_cli_path, std::chrono::seconds timeout);

cloud_messages::DeviceProviderSyncTelemetry device_provider_sync_from_state(const ProviderConfigSyncState& state);
cloud_messages::DeviceProviderCatalogTelemetry device_provider_catalog_from_state(const ProviderCatalogState& catalog);

}  // namespace ov::agent_config

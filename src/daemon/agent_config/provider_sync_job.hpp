// The sync-provider-config remote job's body: makes the cloud's provider configuration (the
// job's payload, read here) the agent runtime's and returns the saved provider state.
#pragma once

#include <chrono>
#include <filesystem>

#include "daemon/agent_config/cloud_sync_services.hpp"
#include "daemon/cloud_messages/remote_job.hpp"
#include "daemon/core/error.hpp"

namespace ov::agent_config {

DResult<ProviderConfigSyncState> sync_provider_configuration(const std::filesystem::path& setup_root,
                                                             const cloud_messages::CloudRemoteJob& job,
                                                             std::chrono::seconds timeout);

}  // namespace ov::agent_config

// Job bodies that this build does not carry yet: each fails, so the job is reported failed.
#include "daemon/agent_config/provider_sync_job.hpp"

namespace ov::agent_config {

DResult<ProviderConfigSyncState> sync_provider_configuration(const std::filesystem::path&,
                                                             const cloud_messages::CloudRemoteJob& job,
                                                             std::chrono::seconds) {
  return Err(DaemonError::message(job.action_kind + " is not available in this build"));
}

}  // namespace ov::agent_config

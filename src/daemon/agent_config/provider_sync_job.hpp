// The body of the "sync-provider-config" remote job: the cloud sends the device's whole
// LLM provider configuration and the daemon makes it the agent runtime's.
//
// Reads the payload, normalises every entry (canonical kind, the runtime's provider id,
// trimmed settings and secrets), writes .env and config.yaml, fetches a fresh model catalog
// per provider, saves the provider state file and returns it. Nothing is written before
// the payload has been read and every kind accepted. Restarting the gateway and reporting
// the job are the dispatcher's.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json/record.hpp"
#include "daemon/agent_config/provider_catalog.hpp"
#include "daemon/agent_config/provider_state.hpp"
#include "daemon/cloud_messages/remote_job.hpp"
#include "daemon/core/error.hpp"

namespace ov::agent_config {

// The job's payload: an object with these three keys, or an array of the three values.
struct ProviderConfigSyncPayload {
  std::string selected_provider;
  std::string selected_model;
  std::vector<ProviderConfigEntry> providers;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = ProviderConfigSyncPayload;
    return record("ProviderConfigSyncPayload", field("selectedProvider", &S::selected_provider),
                  field("selectedModel", &S::selected_model), field("providers", &S::providers));
  }
  bool operator==(const ProviderConfigSyncPayload&) const = default;
};

// Errors: "sync-provider-config job payload was missing"; the payload's JSON error;
// "Unsupported provider kind '{}'."; the errors of writing the runtime files and of saving
// the state file. `timeout` bounds each catalog request.
DResult<ProviderConfigSyncState> sync_provider_configuration(const std::filesystem::path& setup_root,
                                                             const cloud_messages::CloudRemoteJob& job,
                                                             std::chrono::seconds timeout);
DResult<ProviderConfigSyncState> sync_provider_configuration(const std::filesystem::path& setup_root,
                                                             const cloud_messages::CloudRemoteJob& job,
                                                             std::chrono::milliseconds timeout,
                                                             const CatalogRefreshSeams& seams);

}  // namespace ov::agent_config

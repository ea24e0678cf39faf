// The provider state file: the LLM provider configuration last applied to the agent runtime
// and the last known model catalog of each provider, one JSON object in the pretty layout.
//
// Written whole by the sync-provider-config job and by the effective-state merge
// (provider_runtime.hpp), through the atomic writer with mode 0600 (it holds API keys) and
// the temp "provider-config-state.tmp". The telemetry projections copy the names of the
// secrets, never their values. Reading the file belongs to the merge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

#include "common/json/record.hpp"
#include "daemon/cloud_messages/provider_telemetry.hpp"
#include "daemon/core/error.hpp"

namespace ov::agent_config {

// A provider's settings or secrets: text to text, written in ascending byte order of the keys.
using ProviderSettings = std::map<std::string, std::string>;

// One configured LLM provider.
struct ProviderConfigEntry {
  std::string kind;                        // canonical after normalisation (provider_kinds.hpp)
  std::optional<std::string> provider_id;  // the runtime's id ("gemini", "custom:yelt-ollama")
  ProviderSettings settings;
  ProviderSettings secrets;  // "api_key" is the one the daemon uses
  std::string default_model;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = ProviderConfigEntry;
    return record("ProviderConfigEntry", field("kind", &S::kind),
                  field("providerId", &S::provider_id, Read::optional, Absent::omitted),
                  field("settings", &S::settings), field("secrets", &S::secrets),
                  field("defaultModel", &S::default_model));
  }
  bool operator==(const ProviderConfigEntry&) const = default;
};

// The last known model catalog of one provider.
struct ProviderCatalogState {
  std::string kind;
  std::string endpoint_label;
  std::string api_key_state;  // "saved", "missing" or "not-required"
  std::optional<std::string> models_refreshed_at_iso;
  std::optional<std::uint64_t> models_refreshed_at_unix;
  std::vector<std::string> models;  // sorted, without duplicates

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = ProviderCatalogState;
    return record("ProviderCatalogState", field("kind", &S::kind), field("endpointLabel", &S::endpoint_label),
                  field("apiKeyState", &S::api_key_state),
                  field("modelsRefreshedAtIso", &S::models_refreshed_at_iso, Read::optional, Absent::omitted),
                  field("modelsRefreshedAtUnix", &S::models_refreshed_at_unix, Read::optional, Absent::omitted),
                  field("models", &S::models));
  }
  bool operator==(const ProviderCatalogState&) const = default;
};

// The whole file. A state with nothing in it is written "{}".
struct ProviderConfigSyncState {
  std::vector<ProviderConfigEntry> providers;
  std::optional<std::string> selected_provider;  // as the cloud named it
  std::optional<std::string> selected_model;
  std::vector<ProviderCatalogState> catalogs;  // one per provider entry, in provider order
  std::optional<std::uint64_t> last_applied_at_unix;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = ProviderConfigSyncState;
    return record("ProviderConfigSyncState",
                  field("providers", &S::providers, Read::defaulted, Absent::omitted_when_empty),
                  field("selectedProvider", &S::selected_provider, Read::optional, Absent::omitted),
                  field("selectedModel", &S::selected_model, Read::optional, Absent::omitted),
                  field("catalogs", &S::catalogs, Read::defaulted, Absent::omitted_when_empty),
                  field("lastAppliedAtUnix", &S::last_applied_at_unix, Read::optional, Absent::omitted));
  }
  bool operator==(const ProviderConfigSyncState&) const = default;
};

inline constexpr mode_t kProviderStateFileMode = 0600;

// "<parent of the setup root>/runtime/provider-config-state.json" (the setup root itself
// when it has no parent): by default /var/lib/yelt-ostrel/runtime/provider-config-state.json.
std::filesystem::path provider_config_sync_state_path(const std::filesystem::path& setup_root);

// The pretty JSON of `state`, replaced atomically (temp "<name>.tmp", mode 0600 before a
// byte is written); missing parents are created. Failures are I/O errors.
DResult<void> save_provider_config_sync_state(const std::filesystem::path& path, const ProviderConfigSyncState& state);

cloud_messages::DeviceProviderSyncTelemetry device_provider_sync_from_state(const ProviderConfigSyncState& state);
cloud_messages::DeviceProviderCatalogTelemetry device_provider_catalog_from_state(const ProviderCatalogState& catalog);

}  // namespace ov::agent_config

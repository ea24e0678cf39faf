// The agent runtime's LLM provider set-up as telemetry reports it: the synced providers
// (secret names only, never values) and the model catalogs. Compact and pretty writers and
// the buffered reader, through the telemetry request's own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/cloud_messages/operations.hpp"

namespace ov::cloud_messages {

struct DeviceProviderSyncEntryTelemetry {
  std::string kind;
  // Written in ascending byte order of the keys; a key read twice keeps its later value.
  std::map<std::string, std::string> settings;
  // Names of the secret settings, in ascending byte order.
  std::vector<std::string> secret_fields;
  std::string default_model;

  static constexpr Op cloud_ops = kQueuedOps;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = DeviceProviderSyncEntryTelemetry;
    return record("DeviceProviderSyncEntryTelemetry", field("kind", &S::kind),
                  field("settings", &S::settings), field("secretFields", &S::secret_fields),
                  field("defaultModel", &S::default_model));
  }
  bool operator==(const DeviceProviderSyncEntryTelemetry&) const = default;
};

struct DeviceProviderSyncTelemetry {
  std::vector<DeviceProviderSyncEntryTelemetry> providers;  // always written
  std::optional<std::string> selected_provider;             // left out when none
  std::optional<std::string> selected_model;                // left out when none
  std::optional<std::string> last_applied_at_iso;           // left out when none

  // A deep copy (records are plain values: copying copies everything they own).
  DeviceProviderSyncTelemetry clone() const { return *this; }

  static constexpr Op cloud_ops = kQueuedOps;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = DeviceProviderSyncTelemetry;
    return record("DeviceProviderSyncTelemetry", field("providers", &S::providers),
                  field("selectedProvider", &S::selected_provider, Read::optional, Absent::omitted),
                  field("selectedModel", &S::selected_model, Read::optional, Absent::omitted),
                  field("lastAppliedAtIso", &S::last_applied_at_iso, Read::optional,
                        Absent::omitted));
  }
  bool operator==(const DeviceProviderSyncTelemetry&) const = default;
};

struct DeviceProviderCatalogTelemetry {
  std::string kind;
  std::string endpoint_label;
  // "saved", "missing" or "not-required" (see vocabulary.hpp); any text reads.
  std::string api_key_state;
  std::optional<std::string> models_refreshed_at_iso;  // left out when none
  std::vector<std::string> models;                     // always written

  static constexpr Op cloud_ops = kQueuedOps;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = DeviceProviderCatalogTelemetry;
    return record("DeviceProviderCatalogTelemetry", field("kind", &S::kind),
                  field("endpointLabel", &S::endpoint_label),
                  field("apiKeyState", &S::api_key_state),
                  field("modelsRefreshedAtIso", &S::models_refreshed_at_iso, Read::optional,
                        Absent::omitted),
                  field("models", &S::models));
  }
  bool operator==(const DeviceProviderCatalogTelemetry&) const = default;
};

}  // namespace ov::cloud_messages

// The telemetry upload of each sync cycle and the cloud's acknowledgement.
//
// DeviceTelemetryIngestRequest: the body of POST /api/v1/devices/{deviceId}/telemetry and
// the "request" of an outbox entry of kind "telemetry": compact and pretty writers and the
// buffered reader. The optional lists are written as [] when present and empty; only a
// list that is none is left out. Copying a request copies everything it holds.
// DeviceTelemetryIngestResponse: the reply, stream reader only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/cloud_messages/network_gpio.hpp"
#include "daemon/cloud_messages/operations.hpp"
#include "daemon/cloud_messages/provider_telemetry.hpp"
#include "daemon/cloud_messages/update_summary.hpp"

namespace ov::cloud_messages {

struct DeviceTelemetryIngestRequest {
  std::int32_t cpu_percent = 0;
  std::int32_t memory_percent = 0;
  std::int32_t disk_percent = 0;
  std::int32_t temperature_celsius = 0;
  // "healthy", "warning" or "critical" (see vocabulary.hpp).
  std::string health;
  std::optional<std::string> device_name;       // left out when none
  std::optional<std::string> firmware_version;  // left out when none
  std::optional<std::string> ostrel_version;    // left out when none
  std::optional<std::string> uptime;            // left out when none
  std::optional<std::int32_t> gateway_count;    // null when none
  std::optional<std::int32_t> active_alerts;    // null when none
  std::optional<std::string> local_address;     // null when none
  std::optional<std::string> yelt_data_root;    // left out when none, as are the rest
  std::optional<std::vector<DeviceNetworkAddress>> network_addresses;
  std::optional<std::vector<DeviceGpioPinState>> gpio_pins;
  std::optional<DeviceTelemetryUpdateSummary> latest_update;
  std::optional<DeviceProviderSyncTelemetry> provider_sync_state;
  std::optional<std::vector<DeviceProviderCatalogTelemetry>> provider_catalogs;

  static constexpr Op cloud_ops = kQueuedOps;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = DeviceTelemetryIngestRequest;
    return record(
        "DeviceTelemetryIngestRequest", field("cpuPercent", &S::cpu_percent),
        field("memoryPercent", &S::memory_percent), field("diskPercent", &S::disk_percent),
        field("temperatureCelsius", &S::temperature_celsius), field("health", &S::health),
        field("deviceName", &S::device_name, Read::optional, Absent::omitted),
        field("firmwareVersion", &S::firmware_version, Read::optional, Absent::omitted),
        field("ostrelVersion", &S::ostrel_version, Read::optional, Absent::omitted),
        field("uptime", &S::uptime, Read::optional, Absent::omitted),
        field("gatewayCount", &S::gateway_count, Read::optional, Absent::null),
        field("activeAlerts", &S::active_alerts, Read::optional, Absent::null),
        field("localAddress", &S::local_address, Read::optional, Absent::null),
        field("yeltDataRoot", &S::yelt_data_root, Read::optional, Absent::omitted),
        field("networkAddresses", &S::network_addresses, Read::optional, Absent::omitted),
        field("gpioPins", &S::gpio_pins, Read::optional, Absent::omitted),
        field("latestUpdate", &S::latest_update, Read::optional, Absent::omitted),
        field("providerSyncState", &S::provider_sync_state, Read::optional, Absent::omitted),
        field("providerCatalogs", &S::provider_catalogs, Read::optional, Absent::omitted));
  }
  bool operator==(const DeviceTelemetryIngestRequest&) const = default;
};

struct DeviceTelemetryIngestResponse {
  std::string device_id;
  std::string accepted_at_iso;
  std::string latest_health;
  std::uint32_t queued_job_count = 0;
  std::uint32_t queued_turn_count = 0;

  static constexpr Op cloud_ops = Op::stream;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = DeviceTelemetryIngestResponse;
    return record("DeviceTelemetryIngestResponse", field("deviceId", &S::device_id),
                  field("acceptedAtIso", &S::accepted_at_iso),
                  field("latestHealth", &S::latest_health),
                  field("queuedJobCount", &S::queued_job_count),
                  field("queuedTurnCount", &S::queued_turn_count));
  }
  bool operator==(const DeviceTelemetryIngestResponse&) const = default;
};

}  // namespace ov::cloud_messages

// The telemetry record of one sync cycle and its signed upload.
//
// build_telemetry_request fills a DeviceTelemetryIngestRequest from the tick's health
// snapshot, the onboarding state, the saved update status, the provider state and live
// probes (network addresses, `gpioinfo`, the first thermal zone, /proc/uptime). It never
// fails: a probe that fails leaves its field at its default. The probes read below
// `TelemetryProbes::root` ("/" on a device) so tests can stand a fake system tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/bootstrap_state.hpp"
#include "daemon/cloud_link/inventory.hpp"
#include "daemon/cloud_link/signed_request.hpp"
#include "daemon/cloud_messages/telemetry.hpp"
#include "daemon/cloud_messages/update_summary.hpp"
#include "daemon/core/config.hpp"
#include "daemon/health/snapshot.hpp"
#include "daemon/updates/status.hpp"

namespace ov::cloud_link {

inline constexpr std::string_view kFirmwareVersion = "0.1.0";
inline constexpr std::string_view kYeltDataRoot = ".yelt_me_data";

struct TelemetryProbes {
  std::filesystem::path root = "/";        // holds sys/class/thermal/... and proc/uptime
  std::string gpioinfo_program = "gpioinfo";
  InventorySources inventory = InventorySources::system();
  // Processors available to the process; 0 when unknown (counted as 1).
  std::function<std::uint64_t()> available_processors;

  static TelemetryProbes system() { return TelemetryProbes{}; }
};

struct TelemetryInputs {
  std::string device_name;
  const BootstrapState& bootstrap;
  std::uint32_t gateway_count = 0;
  const health::RuntimeHealthSnapshot& snapshot;
  const updates::UpdateStatus* update_status = nullptr;
  const cloud_messages::DeviceProviderSyncTelemetry* provider_sync = nullptr;
  const std::vector<cloud_messages::DeviceProviderCatalogTelemetry>* provider_catalogs = nullptr;
};

// "healthy", "warning" (degraded) or "critical".
std::string_view telemetry_health_text(health::RuntimeOverall overall);
// The runtime version of the snapshot's artifacts, or "unknown".
std::string runtime_version_text(const health::RuntimeHealthSnapshot& snapshot);
// Without an install plan: 1 when the gateway validation artifact is present, else 0.
std::uint32_t gateway_count_without_plan(const health::RuntimeHealthSnapshot& snapshot);

cloud_messages::DeviceTelemetryUpdateSummary update_summary_from(const updates::UpdateStatus& status);

// The local address for this snapshot and onboarding state (see inventory.hpp).
std::optional<std::string> current_local_address(const BootstrapState& bootstrap,
                                                 const health::RuntimeHealthSnapshot& snapshot,
                                                 const InventorySources& sources = InventorySources::system());

cloud_messages::DeviceTelemetryIngestRequest build_telemetry_request(
    const TelemetryInputs& inputs, const TelemetryProbes& probes = TelemetryProbes::system());

// Signed POST of the record to "/api/v1/devices/{device id}/telemetry".
CloudResult<cloud_messages::DeviceTelemetryIngestResponse> post_telemetry(
    const CloudSyncConfig& config, const std::string& device_id,
    const cloud_messages::DeviceTelemetryIngestRequest& request, const std::string& credential);

}  // namespace ov::cloud_link

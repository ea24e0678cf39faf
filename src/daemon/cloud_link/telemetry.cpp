/*
 * Assembles the telemetry record that the sync cycle uploads from the health snapshot, the
 * caller's inputs and live probes of the host, then posts it as a signed device request. A probe
 * that fails does not fail the build: a missing file, a failed command or an affinity error leaves
 * a field absent, a list empty or the processor count at zero. File probes resolve their paths
 * under probes.root, so the tree they read can be moved.
 */
#include "daemon/cloud_link/telemetry.hpp"

#include <sched.h>

#include "common/fs.hpp"
#include "daemon/cloud_link/telemetry_probes.hpp"
#include "daemon/core/command.hpp"

namespace ov::cloud_link {
namespace {

// Counts the CPUs this process may run on, not those installed; returns 0 when sched_getaffinity
// fails.
std::uint64_t processors_of_process() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return static_cast<std::uint64_t>(CPU_COUNT(&set));
}

// Any read error becomes an absent value; its detail is dropped.
std::optional<std::string> read_probe_file(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  if (!text) return std::nullopt;
  return std::move(text).value();
}

std::vector<cloud_messages::DeviceGpioPinState> gpio_pins(const std::string& program) {
  // Runs the program with no arguments; a failed run yields an empty list, which leaves gpio_pins
  // unset in the record.
  CommandResult result = run_command_blocking(program, {});
  if (!result.success) return {};
  return parse_gpioinfo_listing(result.text);
}

}  // namespace

std::string_view telemetry_health_text(health::RuntimeOverall overall) {
  switch (overall) {
    case health::RuntimeOverall::Healthy:
      return "healthy";
    // Degraded is reported with the text "warning".
    case health::RuntimeOverall::Degraded:
      return "warning";
    case health::RuntimeOverall::Critical:
      return "critical";
  }
  // Reached only for a value outside the three cases, which is reported as critical.
  return "critical";
}

std::string runtime_version_text(const health::RuntimeHealthSnapshot& snapshot) {
  return snapshot.runtime_artifacts.ostrel_version.value_or("unknown");
}

std::uint32_t gateway_count_without_plan(const health::RuntimeHealthSnapshot& snapshot) {
  // Without a plan, a present gateway validation is taken to mean exactly one gateway.
  return snapshot.runtime_artifacts.gateway_validation_present ? 1 : 0;
}

cloud_messages::DeviceTelemetryUpdateSummary update_summary_from(const updates::UpdateStatus& status) {
  cloud_messages::DeviceTelemetryUpdateSummary summary;
  summary.checked_at_unix = status.checked_at_unix;
  summary.status = status.status;
  summary.summary = status.summary;
  // Recounted from the components rather than copied, so the count always equals the number of
  // listed components marked available.
  summary.available_update_count = 0;
  summary.manifest_trust = status.manifest_trust;
  summary.signing_key_id = status.signing_key_id;
  summary.trust_summary = status.trust_summary;
  for (const auto& component : status.components) {
    if (component.available) ++summary.available_update_count;
    cloud_messages::DeviceTelemetryUpdateComponent out;
    out.component = component.component;
    out.current_version = component.current_version;
    out.latest_version = component.latest_version;
    out.available = component.available;
    out.integrity = component.integrity;
    summary.components.push_back(std::move(out));
  }
  summary.warnings = status.warnings;
  return summary;
}

std::optional<std::string> current_local_address(const BootstrapState& bootstrap,
                                                 const health::RuntimeHealthSnapshot& snapshot,
                                                 const InventorySources& sources) {
  return local_address_from(snapshot.network.default_route_interface, bootstrap.wifi.ip_address, sources);
}

cloud_messages::DeviceTelemetryIngestRequest build_telemetry_request(const TelemetryInputs& in,
                                                                     const TelemetryProbes& probes) {
  const auto& snapshot = in.snapshot;
  cloud_messages::DeviceTelemetryIngestRequest record;

  auto addresses = current_network_addresses(probes.inventory);
  if (!addresses.empty()) record.network_addresses = std::move(addresses);
  auto pins = gpio_pins(probes.gpioinfo_program);
  if (!pins.empty()) record.gpio_pins = std::move(pins);

  // An injected processor probe takes precedence over the affinity count.
  std::uint64_t processors = probes.available_processors ? probes.available_processors() : processors_of_process();
  record.cpu_percent = load_percent(snapshot.resources.load_average_1m, processors);
  record.memory_percent = used_percent(snapshot.resources.memory_total_kib, snapshot.resources.memory_available_kib);
  record.disk_percent = used_percent(snapshot.resources.disk_total_bytes, snapshot.resources.disk_available_bytes);
  auto thermal = read_probe_file(probes.root / "sys/class/thermal/thermal_zone0/temp");
  // The raw text of thermal_zone0 is passed on; temperature_from_reading gets nullopt when the
  // file cannot be read.
  record.temperature_celsius = temperature_from_reading(thermal ? std::optional<std::string_view>(*thermal) : std::nullopt);

  record.health = std::string(telemetry_health_text(snapshot.overall));
  // Any state other than healthy reports exactly one alert.
  record.active_alerts = snapshot.overall == health::RuntimeOverall::Healthy ? 0u : 1u;
  record.device_name = in.device_name;
  record.firmware_version = std::string(kFirmwareVersion);
  record.ostrel_version = runtime_version_text(snapshot);
  // uptime stays unset when proc/uptime under the root cannot be read.
  if (auto uptime = read_probe_file(probes.root / "proc/uptime")) record.uptime = uptime_text_from(*uptime);
  record.gateway_count = in.gateway_count;
  record.local_address = current_local_address(in.bootstrap, snapshot, probes.inventory);
  record.yelt_data_root = std::string(kYeltDataRoot);
  if (in.update_status) record.latest_update = update_summary_from(*in.update_status);
  if (in.provider_sync) record.provider_sync_state = *in.provider_sync;
  if (in.provider_catalogs) record.provider_catalogs = *in.provider_catalogs;
  return record;
}

CloudResult<cloud_messages::DeviceTelemetryIngestResponse> post_telemetry(
    const CloudSyncConfig& config, const std::string& device_id,
    const cloud_messages::DeviceTelemetryIngestRequest& request, const std::string& credential) {
  // device_api_path escapes the device id, and that same escaped path is what gets signed and
  // joined into the URL.
  return post_json_signed<cloud_messages::DeviceTelemetryIngestResponse>(
      config, device_api_path(device_id, "/telemetry"), request, credential);
}

}  // namespace ov::cloud_link

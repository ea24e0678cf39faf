// The readers of text from /proc, /sys and device tools: /proc/meminfo, /proc/loadavg,
// /proc/net/route, /proc/uptime, thermal-zone readings, the gpioinfo listing, and the health
// history file with its snapshots (which must read back unchanged from what is written).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/cloud_link/telemetry_probes.hpp"
#include "daemon/health/history.hpp"
#include "daemon/health/network.hpp"
#include "daemon/health/resources.hpp"
#include "daemon/health/snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ov::health::parse_meminfo(text);
  (void)ov::health::parse_loadavg(text);
  (void)ov::health::parse_default_route_interface(text);
  (void)ov::cloud_link::uptime_text_from(text);
  const std::int32_t degrees = ov::cloud_link::temperature_from_reading(text);
  if (degrees < 0 || degrees > 150) std::abort();
  for (const auto& pin : ov::cloud_link::parse_gpioinfo_listing(text)) (void)ov::json::to_compact(pin);
  if (auto snapshot = ov::health::read_snapshot(text)) {
    (void)ov::health::snapshot_to_pretty_text(snapshot.value());
  }
  if (auto history = ov::json::from_text<ov::health::RuntimeHealthHistory>(text)) {
    // What the history writer produces must read back as the same history.
    auto again = ov::json::from_text<ov::health::RuntimeHealthHistory>(ov::json::to_pretty(history.value()));
    if (!again || !(again.value() == history.value())) std::abort();
  }
  return 0;
}

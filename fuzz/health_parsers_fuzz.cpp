// The health monitor's readers of outside text: /proc/meminfo, /proc/loadavg,
// /proc/net/route, and the health history file with its snapshots.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/health/history.hpp"
#include "daemon/health/network.hpp"
#include "daemon/health/resources.hpp"
#include "daemon/health/snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ov::health::parse_meminfo(text);
  (void)ov::health::parse_loadavg(text);
  (void)ov::health::parse_default_route_interface(text);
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

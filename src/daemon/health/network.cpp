/*
 * Reads the kernel route table to pick the default-route interface, reads that interface's
 * operational state from sysfs, optionally runs the TCP reachability probe, and turns the results
 * into warnings. collect_network_snapshot sets the order: the route comes first, because the link
 * state is only looked up for the chosen interface; then the probe; then network_warnings over
 * everything gathered. Read failures never escape; they leave the matching field absent.
 */
#include "daemon/health/network.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "daemon/health/resources.hpp"

namespace ov::health {

namespace {

// Same grammar as parse_unsigned_decimal, but with a caller-chosen base and a 32-bit range.
// from_chars itself rejects a sign, so only a leading '+' is stripped by hand, and trailing
// characters or overflow give none.
std::optional<std::uint32_t> parse_u32(std::string_view token, int base) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value, base);
  if (ec != std::errc() || ptr != token.data() + token.size()) return std::nullopt;
  return value;
}


}  // namespace

std::optional<std::string> parse_default_route_interface(std::string_view route_table) {
  auto lines = split_lines(route_table);
  std::optional<std::string_view> best;
  std::uint32_t best_metric = 0;
  // Starts at the second line to skip the column header; the columns used are interface,
  // destination, flags (hex) and metric (the seventh).
  for (size_t i = 1; i < lines.size(); ++i) {
    auto tokens = split_whitespace(lines[i]);
    if (tokens.size() < 7) continue;
    // An all-zero destination marks a default route.
    if (tokens[1] != "00000000") continue;
    auto flags = parse_u32(tokens[3], 16);
    // Bit 0x0001 of the flags marks the route up; down routes are skipped.
    if (!flags || (*flags & 0x0001u) == 0) continue;
    // An unparsable metric ranks last, so any route with a readable metric beats it.
    std::uint32_t metric = parse_u32(tokens[6], 10).value_or(std::numeric_limits<std::uint32_t>::max());
    // Strict less-than keeps the earlier line on ties: eth0 at 100 and wlan0 at 600 gives eth0,
    // and two routes at 100 give the first listed.
    if (!best || metric < best_metric) {
      best = tokens[0];
      best_metric = metric;
    }
  }
  if (!best) return std::nullopt;
  // The view is copied into an owned string before returning.
  return std::string(*best);
}

Result<std::optional<std::string>, IoError> read_link_state(std::string_view interface_name,
                                                           const SystemSources& sources) {
  auto text = fs::read_file_if_exists(sources.sys_root / "class" / "net" / std::string(interface_name) / "operstate");
  // A read error other than a missing file is passed up; a missing file gives an empty optional.
  if (!text) return Err(std::move(text).error());
  if (!text.value()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(trim_unicode_white_space(*text.value())));
}

std::vector<std::string> network_warnings(const BootstrapRuntimeSnapshot& bootstrap,
                                          const std::optional<std::string>& default_route_interface,
                                          const std::optional<std::string>& link_state,
                                          const std::optional<std::string>& probe_target,
                                          const std::optional<NetworkReachability>& reachability) {
  std::vector<std::string> warnings;
  const bool reached_network =
      bootstrap.setup_complete == true || bootstrap.provisioning == ProvisioningStage::connected;
  if (!bootstrap.state_present || !reached_network) return warnings;
  if (!default_route_interface) warnings.emplace_back("default route is unavailable.");
  // Both "up" and "unknown" pass; any other state, such as "down", is quoted in the warning. An
  // absent link state gives no warning.
  if (link_state && *link_state != "up" && *link_state != "unknown") {
    warnings.push_back("default route interface reported '" + *link_state + "' instead of an active link state.");
  }
  // A probe that was not configured or not run raises nothing; only a completed, failed probe
  // warns.
  if (probe_target && reachability && !reachability->ok) {
    warnings.push_back("network reachability probe to " + *probe_target + " failed.");
  }
  return warnings;
}

NetworkSnapshot collect_network_snapshot(const RuntimeDaemonConfig& config, const BootstrapRuntimeSnapshot& bootstrap,
                                         const SystemSources& sources) {
  NetworkSnapshot snap;
  // An unreadable route table leaves the interface absent, which later yields the "default route
  // is unavailable" warning once the bootstrap gate passes.
  if (auto table = read_utf8_file(sources.proc_root / "net" / "route")) {
    snap.default_route_interface = parse_default_route_interface(*table);
  }
  if (snap.default_route_interface) {
    auto link = read_link_state(*snap.default_route_interface, sources);
    // A sysfs read error is dropped here, leaving link_state absent rather than failing the
    // snapshot.
    if (link) snap.link_state = std::move(link).value();
  }
  snap.probe_target = config.network_probe_target;
  if (snap.probe_target) {
    snap.reachability = probe_tcp_reachability(*snap.probe_target, config.network_probe_timeout);
  }
  snap.warnings = network_warnings(bootstrap, snap.default_route_interface, snap.link_state, snap.probe_target,
                                   snap.reachability);
  return snap;
}

}  // namespace ov::health

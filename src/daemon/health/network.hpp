// The network part of a health snapshot: the interface of the preferred default route,
// its link state, the optional reachability probe and the network warnings.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/result.hpp"
#include "daemon/core/config.hpp"
#include "daemon/health/bootstrap.hpp"
#include "daemon/health/probe.hpp"
#include "daemon/health/sources.hpp"

namespace ov::health {

struct NetworkSnapshot {
  std::optional<std::string> default_route_interface;
  std::optional<std::string> link_state;
  std::optional<std::string> probe_target;
  std::optional<NetworkReachability> reachability;
  std::vector<std::string> warnings;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = NetworkSnapshot;
    return record("NetworkSnapshot",
                  field("default_route_interface", &S::default_route_interface, Read::optional, Absent::null),
                  field("link_state", &S::link_state, Read::optional, Absent::null),
                  field("probe_target", &S::probe_target, Read::optional, Absent::null),
                  field("reachability", &S::reachability, Read::optional, Absent::null),
                  field("warnings", &S::warnings, Read::defaulted))
        .min_array(4);
  }
  bool operator==(const NetworkSnapshot&) const = default;
};

// The interface of the up default route with the smallest metric (the first of equals)
// in the text of /proc/net/route; none when there is no such route.
std::optional<std::string> parse_default_route_interface(std::string_view route_table);

// <sys root>/class/net/<interface>/operstate, trimmed; none when the file does not exist.
Result<std::optional<std::string>, IoError> read_link_state(std::string_view interface_name,
                                                           const SystemSources& sources = {});

// The network warnings; empty unless the bootstrap state is present and either setup is
// complete or onboarding has connected.
std::vector<std::string> network_warnings(const BootstrapRuntimeSnapshot& bootstrap,
                                          const std::optional<std::string>& default_route_interface,
                                          const std::optional<std::string>& link_state,
                                          const std::optional<std::string>& probe_target,
                                          const std::optional<NetworkReachability>& reachability);

// Route, link state, then the probe when the configuration names a target (bounded by the
// configured time-out), then the warnings. Never fails.
NetworkSnapshot collect_network_snapshot(const RuntimeDaemonConfig& config, const BootstrapRuntimeSnapshot& bootstrap,
                                         const SystemSources& sources = {});

}  // namespace ov::health

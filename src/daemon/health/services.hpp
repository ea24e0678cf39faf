// The service checks of a health snapshot: for each monitored unit, in monitor order and
// one query at a time, "is-active" then "is-enabled" through the service manager. Never
// fails: a query that cannot run leaves its error text as the state.
#pragma once

#include <string>
#include <vector>

#include "daemon/core/config.hpp"
#include "daemon/health/snapshot.hpp"

namespace ov::health {

ServiceHealth collect_single_service_health(const std::string& systemctl_bin, const ServiceMonitor& monitor);
std::vector<ServiceHealth> collect_service_health(const RuntimeDaemonConfig& config);

}  // namespace ov::health

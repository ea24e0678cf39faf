/*
 * Turns each configured service monitor into a ServiceHealth by querying the unit's active and
 * enabled states, copying the monitor's settings and writing a one-line detail.
 */
#include "daemon/health/services.hpp"

#include "daemon/core/command.hpp"

namespace ov::health {

ServiceHealth collect_single_service_health(const std::string& systemctl_bin, const ServiceMonitor& monitor) {
  auto active = run_systemctl(systemctl_bin, {"is-active", monitor.unit});
  auto enabled = run_systemctl(systemctl_bin, {"is-enabled", monitor.unit});
  ServiceHealth health;
  health.unit = monitor.unit;
  health.label = monitor.label;
  health.required = monitor.required;
  health.auto_recover = monitor.auto_recover;
  // Computed before active is moved into the text below; a unit is healthy only when the query ran
  // and printed exactly "active".
  health.ok = active.success && active.text == "active";
  health.active_state = command_result_text(std::move(active));
  health.enabled_state = command_result_text(std::move(enabled));
  if (health.ok) {
    health.detail = monitor.label + " is active.";
  } else if (monitor.required) {
    health.detail = monitor.label + " is required but reported '" + health.active_state + "'.";
  } else {
    health.detail = monitor.label + " reported '" + health.active_state + "'.";
  }
  return health;
}

std::vector<ServiceHealth> collect_service_health(const RuntimeDaemonConfig& config) {
  std::vector<ServiceHealth> out;
  out.reserve(config.service_monitors.size());
  for (const auto& monitor : config.service_monitors) {
    out.push_back(collect_single_service_health(config.systemctl_bin, monitor));
  }
  return out;
}

}  // namespace ov::health

#include "daemon/health/monitor.hpp"

#include <chrono>

namespace ov::health {

std::string_view display(RuntimeOverall overall) {
  switch (overall) {
    case RuntimeOverall::Healthy: return "healthy";
    case RuntimeOverall::Degraded: return "degraded";
    case RuntimeOverall::Critical: return "critical";
  }
  return "critical";
}

std::string_view diagnostic(RuntimeOverall overall) {
  switch (overall) {
    case RuntimeOverall::Healthy: return "Healthy";
    case RuntimeOverall::Degraded: return "Degraded";
    case RuntimeOverall::Critical: return "Critical";
  }
  return "Critical";
}

DResult<RuntimeHealthSnapshot> collect_health_snapshot(const RuntimeDaemonConfig&) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return RuntimeHealthSnapshot{secs > 0 ? static_cast<std::uint64_t>(secs) : 0, RuntimeOverall::Healthy};
}

DResult<RuntimeHealthSnapshot> record_health_snapshot(const RuntimeDaemonConfig& config) {
  return collect_health_snapshot(config);
}

AutoRecoveryOutcome attempt_auto_recovery(const RuntimeDaemonConfig&, const RuntimeHealthSnapshot&,
                                          AutoRecoveryAttempts&) {
  return {};
}

}  // namespace ov::health

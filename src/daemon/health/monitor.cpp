#include "daemon/health/monitor.hpp"

#include "common/time.hpp"

namespace ov::health {

std::string_view overall_json_text(RuntimeOverall overall) {
  switch (overall) {
    case RuntimeOverall::Healthy: return "healthy";
    case RuntimeOverall::Degraded: return "degraded";
    case RuntimeOverall::Critical: return "critical";
  }
  return "critical";
}

std::string_view overall_debug_text(RuntimeOverall overall) {
  switch (overall) {
    case RuntimeOverall::Healthy: return "Healthy";
    case RuntimeOverall::Degraded: return "Degraded";
    case RuntimeOverall::Critical: return "Critical";
  }
  return "Critical";
}

DResult<RuntimeHealthSnapshot> collect_health_snapshot(const RuntimeDaemonConfig&) {
  return RuntimeHealthSnapshot{now_unix_seconds(), RuntimeOverall::Healthy};
}

DResult<RuntimeHealthSnapshot> record_health_snapshot(const RuntimeDaemonConfig& config) {
  return collect_health_snapshot(config);
}

AutoRecoveryOutcome attempt_auto_recovery(const RuntimeDaemonConfig&, const RuntimeHealthSnapshot&,
                                          AutoRecoveryAttempts&) {
  return {};
}

}  // namespace ov::health

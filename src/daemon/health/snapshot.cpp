#include "daemon/health/snapshot.hpp"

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

std::optional<RuntimeOverall> overall_from_json_text(std::string_view text) {
  if (text == "healthy") return RuntimeOverall::Healthy;
  if (text == "degraded") return RuntimeOverall::Degraded;
  if (text == "critical") return RuntimeOverall::Critical;
  return std::nullopt;
}

}  // namespace ov::health

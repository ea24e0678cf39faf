/*
 * Thin wrappers that connect the snapshot types to the JSON record machinery and to the enum table
 * declared with them.
 */
#include "daemon/health/snapshot.hpp"

namespace ov::health {

std::string_view overall_json_text(RuntimeOverall overall) { return json::enum_text(overall); }

std::string_view overall_debug_text(RuntimeOverall overall) {
  switch (overall) {
    case RuntimeOverall::Healthy: return "Healthy";
    case RuntimeOverall::Degraded: return "Degraded";
    case RuntimeOverall::Critical: return "Critical";
  }
  // Reached only for a value outside the three enumerators, which is reported as the most severe.
  return "Critical";
}

std::optional<RuntimeOverall> overall_from_json_text(std::string_view text) {
  // A linear, exact scan of the enum table, so "Healthy" or " healthy" gives none.
  for (const auto& e : json_enum(RuntimeOverall{}).entries) {
    if (e.text == text) return e.value;
  }
  return std::nullopt;
}

std::string snapshot_to_pretty_text(const RuntimeHealthSnapshot& snapshot) { return json::to_pretty(snapshot); }

json::Value snapshot_to_value(const RuntimeHealthSnapshot& snapshot) { return json::to_value(snapshot); }

Result<RuntimeHealthSnapshot, json::JsonError> read_snapshot(std::string_view text) {
  return json::from_text<RuntimeHealthSnapshot>(text);
}

}  // namespace ov::health

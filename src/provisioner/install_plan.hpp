// The install plan that the setup service writes to <setup root>/phase3/install-plan.json:
// what the managed runtime is to become. Only read here, anew on every call.
//
// load_install_plan: none when the file's metadata cannot be read; the I/O case when it
// cannot be read or is not UTF-8 (a directory included); the JSON case with the record
// layer's message (duplicate keys, missing fields, wrong types, out-of-range integers,
// trailing characters) otherwise. Inside `settings` a repeated key keeps its later value.
// The daemon turns the error into its DaemonError case of the same name and text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.hpp"
#include "provisioner/error.hpp"

namespace ov::provisioner {

struct GatewayPlan {
  std::string id;
  std::string kind;
  bool enabled = false;
  std::map<std::string, std::string> settings;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = GatewayPlan;
    return record("GatewayPlan", field("id", &S::id), field("kind", &S::kind), field("enabled", &S::enabled),
                  field("settings", &S::settings, Read::defaulted));
  }
  bool operator==(const GatewayPlan&) const = default;
};

struct LlmProviderPlan {
  std::string kind;
  std::map<std::string, std::string> settings;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = LlmProviderPlan;
    return record("LlmProviderPlan", field("kind", &S::kind), field("settings", &S::settings, Read::defaulted));
  }
  bool operator==(const LlmProviderPlan&) const = default;
};

struct PlannedStep {
  std::string id;
  std::string label;
  std::string detail;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = PlannedStep;
    return record("PlannedStep", field("id", &S::id), field("label", &S::label), field("detail", &S::detail));
  }
  bool operator==(const PlannedStep&) const = default;
};

struct InstallPlan {
  std::uint16_t version = 0;
  std::uint64_t draft_fingerprint = 0;
  std::uint64_t generated_at_unix = 0;
  std::optional<std::string> device_name;
  std::optional<std::string> timezone;
  std::vector<GatewayPlan> gateways;
  std::optional<LlmProviderPlan> llm_provider;
  std::vector<PlannedStep> planned_steps;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = InstallPlan;
    return record("InstallPlan", field("version", &S::version), field("draft_fingerprint", &S::draft_fingerprint),
                  field("generated_at_unix", &S::generated_at_unix),
                  field("device_name", &S::device_name, Read::optional, Absent::null),
                  field("timezone", &S::timezone, Read::optional, Absent::null),
                  field("gateways", &S::gateways, Read::defaulted),
                  field("llm_provider", &S::llm_provider, Read::optional, Absent::null),
                  field("planned_steps", &S::planned_steps, Read::defaulted));
  }
  bool operator==(const InstallPlan&) const = default;
};

PResult<std::optional<InstallPlan>> load_install_plan(const std::filesystem::path& setup_root);

}  // namespace ov::provisioner

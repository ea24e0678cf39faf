// The update component catalogue: the nineteen manifest component names the daemon knows,
// in eight families. A manifest component is matched by its exact name (case-sensitive,
// untrimmed); every other name is unrecognised.
//
// The status builder finds installed versions by family, the provenance check takes the
// identity prefix of the five program families, and the apply engine picks its install
// path by family. All of them read this one table.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace ov::updates {

enum class UpdateFamily {
  daemon,
  local_api,
  ble,
  local_discovery_helper,
  agent_runtime,
  setup_ui,
  setup_ui_nginx_config,
  service_units,
};

struct UpdateCatalogueEntry {
  std::string_view name;
  UpdateFamily family;
};

inline constexpr std::array<UpdateCatalogueEntry, 19> kUpdateCatalogue{{
    {"ov-daemon", UpdateFamily::daemon},
    {"yelt-ostrel-daemon", UpdateFamily::daemon},
    {"yelt-ostrel-daemon.service", UpdateFamily::daemon},
    {"ov-local-api", UpdateFamily::local_api},
    {"yelt-ostrel-local-api", UpdateFamily::local_api},
    {"yelt-ostrel-local-api.service", UpdateFamily::local_api},
    {"ov-ble", UpdateFamily::ble},
    {"yelt-ostrel-ble", UpdateFamily::ble},
    {"yelt-ostrel-ble.service", UpdateFamily::ble},
    {"local-discovery-helper", UpdateFamily::local_discovery_helper},
    {"configure-local-discovery", UpdateFamily::local_discovery_helper},
    {"configure_local_discovery.sh", UpdateFamily::local_discovery_helper},
    {"ostrel-agent", UpdateFamily::agent_runtime},
    {"yelt-ostrel-gateway", UpdateFamily::agent_runtime},
    {"setup-ui", UpdateFamily::setup_ui},
    {"yelt-ostrel-setup-ui", UpdateFamily::setup_ui},
    {"setup-ui-nginx-config", UpdateFamily::setup_ui_nginx_config},
    {"yelt-ostrel-setup-ui-nginx-config", UpdateFamily::setup_ui_nginx_config},
    {"device-service-units", UpdateFamily::service_units},
}};

// The family of a manifest component name, or none for an unrecognised name.
constexpr std::optional<UpdateFamily> update_component_family(std::string_view component) {
  for (const auto& entry : kUpdateCatalogue) {
    if (entry.name == component) return entry.family;
  }
  return std::nullopt;
}

// True for the five families whose artifact is a single program file.
constexpr bool is_program_family(UpdateFamily family) {
  switch (family) {
    case UpdateFamily::daemon:
    case UpdateFamily::local_api:
    case UpdateFamily::ble:
    case UpdateFamily::local_discovery_helper:
    case UpdateFamily::agent_runtime:
      return true;
    case UpdateFamily::setup_ui:
    case UpdateFamily::setup_ui_nginx_config:
    case UpdateFamily::service_units:
      return false;
  }
  return false;
}

// The text with which the first line of a program family's "--version" output begins,
// trailing space included; none for the bundle families.
constexpr std::optional<std::string_view> family_identity_prefix(UpdateFamily family) {
  switch (family) {
    case UpdateFamily::daemon: return "ov-daemon ";
    case UpdateFamily::local_api: return "ov-local-api ";
    case UpdateFamily::ble: return "ov-ble ";
    case UpdateFamily::local_discovery_helper: return "configure-local-discovery ";
    case UpdateFamily::agent_runtime: return "Ostrel Agent ";
    case UpdateFamily::setup_ui:
    case UpdateFamily::setup_ui_nginx_config:
    case UpdateFamily::service_units:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace ov::updates

// The device's bootstrap state file, written by the onboarding service and only read here.
//
// load_state(path): none when the path's metadata cannot be read (missing file, dangling
// link, unsearchable directory); the I/O case of DeviceError when the file cannot be read
// or is not UTF-8; the JSON case when it is not a valid BootstrapState (object or array
// form, unknown keys ignored, duplicates refused). Each call reads the file anew.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/json/record.hpp"
#include "common/result.hpp"

namespace ov {

enum class ProvisioningStage { idle, receiving, connecting, connected, failed, retry_required };

constexpr auto json_enum(ProvisioningStage) {
  using E = ProvisioningStage;
  return json::enum_table<E>("ProvisioningStage", {{E::idle, "idle"},
                                                   {E::receiving, "receiving"},
                                                   {E::connecting, "connecting"},
                                                   {E::connected, "connected"},
                                                   {E::failed, "failed"},
                                                   {E::retry_required, "retry-required"}});
}

// "idle" ... "retry-required".
std::string_view provisioning_stage_text(ProvisioningStage stage);

struct DeviceIdentity {
  std::string hostname;
  std::string hardware_model;
  std::optional<std::string> serial_number;
  std::optional<std::string> primary_mac;
  bool supported = false;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = DeviceIdentity;
    return record("DeviceIdentity", field("hostname", &S::hostname),
                  field("hardware_model", &S::hardware_model),
                  field("serial_number", &S::serial_number, Read::optional, Absent::null),
                  field("primary_mac", &S::primary_mac, Read::optional, Absent::null),
                  field("supported", &S::supported));
  }
  bool operator==(const DeviceIdentity&) const = default;
};

struct WifiState {
  std::optional<std::string> ssid;
  bool hidden = false;
  std::optional<std::string> country;
  std::optional<std::string> ip_address;
  std::optional<std::string> last_error;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = WifiState;
    return record("WifiState", field("ssid", &S::ssid, Read::optional, Absent::null),
                  field("hidden", &S::hidden),
                  field("country", &S::country, Read::optional, Absent::null),
                  field("ip_address", &S::ip_address, Read::optional, Absent::null),
                  field("last_error", &S::last_error, Read::optional, Absent::null));
  }
  bool operator==(const WifiState&) const = default;
};

struct BootstrapState {
  std::uint16_t version = 0;
  DeviceIdentity device;
  ProvisioningStage provisioning = ProvisioningStage::idle;
  WifiState wifi;
  bool setup_complete = false;
  std::uint64_t created_at_unix = 0;
  std::uint64_t updated_at_unix = 0;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = BootstrapState;
    return record("BootstrapState", field("version", &S::version), field("device", &S::device),
                  field("provisioning", &S::provisioning), field("wifi", &S::wifi),
                  field("setup_complete", &S::setup_complete),
                  field("created_at_unix", &S::created_at_unix),
                  field("updated_at_unix", &S::updated_at_unix));
  }
  bool operator==(const BootstrapState&) const = default;
};

// "/var/lib/yelt-ostrel/bootstrap-state.json"
std::filesystem::path default_state_path();

Result<std::optional<BootstrapState>, DeviceError> load_state(const std::filesystem::path& path);

}  // namespace ov

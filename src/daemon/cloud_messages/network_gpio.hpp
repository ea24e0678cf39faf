// Inventory records: one network interface address and one GPIO line. Lists of them travel
// in the registration and telemetry requests; being part of a request that can be queued,
// both have the compact and pretty writers and the buffered reader (and list reader).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/cloud_messages/operations.hpp"

namespace ov::cloud_messages {

struct DeviceNetworkAddress {
  std::string interface_name;
  // "ethernet" or "wifi" as the device builds it; any text reads.
  std::string kind;
  // Dotted IPv4, else compressed IPv6.
  std::string address;

  static constexpr Op cloud_ops = kQueuedOps;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = DeviceNetworkAddress;
    return record("DeviceNetworkAddress", field("interfaceName", &S::interface_name),
                  field("kind", &S::kind), field("address", &S::address));
  }
  bool operator==(const DeviceNetworkAddress&) const = default;
};

struct DeviceGpioPinState {
  std::string chip;
  std::int32_t line = 0;
  std::string name;
  // "input" or "output" as the device builds it; any text reads.
  std::string direction;
  bool active_low = false;
  std::optional<std::string> consumer;

  static constexpr Op cloud_ops = kQueuedOps;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = DeviceGpioPinState;
    return record("DeviceGpioPinState", field("chip", &S::chip), field("line", &S::line),
                  field("name", &S::name), field("direction", &S::direction),
                  field("activeLow", &S::active_low),
                  field("consumer", &S::consumer, Read::optional, Absent::omitted));
  }
  bool operator==(const DeviceGpioPinState&) const = default;
};

}  // namespace ov::cloud_messages

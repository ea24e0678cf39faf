// Device inventory: the wired and wireless interface addresses that the device reports to
// the cloud, and the one local address it prefers. Both are found afresh on every call,
// keep no state and never fail; a source that cannot be read gives nothing.
//
// The system's interface list and the kernel's source-address lookup sit behind
// `InventorySources`, so tests can hand in any list of interfaces.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon/cloud_messages/network_gpio.hpp"

namespace ov::cloud_link {

// One entry of the system's interface address list (what getifaddrs gives).
struct InterfaceAddress {
  enum class Family { Other, Ipv4, Ipv6 };
  std::optional<std::string> name;  // the raw bytes of the interface name
  Family family = Family::Other;    // Other: no address, or one of another family
  std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 uses the first four
};

struct InventorySources {
  // The interface address list, or none when the system cannot give it.
  std::function<std::optional<std::vector<InterfaceAddress>>()> list_interfaces;
  // The source address the kernel would use toward the internet, or none.
  std::function<std::optional<InterfaceAddress>()> kernel_source_address;

  // getifaddrs and a connected (never sending) UDP socket.
  static InventorySources system();
};

// The interface addresses: one per "eth"/"en" (ethernet) or "wl" (wifi) interface that has
// a usable address (first IPv4 outside 127/8, else first IPv6 that is neither ::1 nor
// fe80::/10); ethernet first, then wifi, each in byte order of the name.
std::vector<cloud_messages::DeviceNetworkAddress> network_addresses_from(
    const std::vector<InterfaceAddress>& entries);
std::vector<cloud_messages::DeviceNetworkAddress> current_network_addresses(
    const InventorySources& sources = InventorySources::system());

// The preferred local address: the default route interface's first usable IPv4 (else IPv6)
// address, else the kernel's source address toward the internet, else the Wi-Fi address
// recorded at onboarding.
std::optional<std::string> local_address_from(const std::optional<std::string>& default_route_interface,
                                              const std::optional<std::string>& onboarding_wifi_address,
                                              const InventorySources& sources);

// Usable means: IPv4 not in 127.0.0.0/8; IPv6 neither ::1 nor in fe80::/10.
bool is_usable_address(const InterfaceAddress& entry);
// Dotted decimal, or the RFC 5952 text of an IPv6 address.
std::string address_text(const InterfaceAddress& entry);

}  // namespace ov::cloud_link

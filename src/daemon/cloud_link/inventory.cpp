/*
 * Reads the interface address list and the kernel's chosen source address, and turns them into the
 * reported network addresses and one preferred local address. Raw sockaddr values become
 * InterfaceAddress entries. Interfaces are classified by name prefix, filtered by usability,
 * reduced to one address each and sorted by kind, then name. The sources are injected functions,
 * so each public routine works on whatever it is given and falls back to an empty result or the
 * next source.
 */
#include "daemon/cloud_link/inventory.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/text.hpp"

namespace ov::cloud_link {
namespace {

using Family = InterfaceAddress::Family;

// Copies 4 or 16 bytes in network order; any other family still yields an entry, with family Other
// and zeroed bytes, so only a null pointer gives none.
std::optional<InterfaceAddress> from_sockaddr(const sockaddr* sa) {
  InterfaceAddress out;
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    out.family = Family::Ipv4;
    std::memcpy(out.bytes.data(), &in->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    out.family = Family::Ipv6;
    std::memcpy(out.bytes.data(), &in6->sin6_addr, 16);
  }
  return out;
}

std::optional<std::vector<InterfaceAddress>> system_interfaces() {
  ifaddrs* list = nullptr;
  // A getifaddrs failure is reported as no list, which differs from an empty list.
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // Entries without a name or address are skipped, so the from_sockaddr result below always
    // holds a value.
    if (it->ifa_name == nullptr || it->ifa_addr == nullptr) continue;
    auto entry = from_sockaddr(it->ifa_addr);
    entry->name = std::string(it->ifa_name);
    out.push_back(std::move(*entry));
  }
  ::freeifaddrs(list);
  return out;
}

// A public resolver; connecting a UDP socket sends no packet, it only picks a route.
constexpr const char* kRouteProbeAddress = "1.1.1.1";
constexpr std::uint16_t kRouteProbePort = 80;

std::optional<InterfaceAddress> system_source_address() {
  // Only IPv4 is probed, so the kernel source address is never IPv6.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<InterfaceAddress> result;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(kRouteProbePort);
  ::inet_pton(AF_INET, kRouteProbeAddress, &target.sin_addr);
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  // Each call runs only if the previous one succeeded; after connect, getsockname reports the
  // local address the kernel picked for that route.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    result = from_sockaddr(reinterpret_cast<sockaddr*>(&local));
  }
  ::close(fd);
  // The descriptor is closed whether or not the probe worked; result stays empty if any step
  // failed.
  return result;
}

std::optional<std::string> kind_of(const std::string& name) {
  // rfind at position 0 tests for a prefix: "eth0" and "enp3s0" are ethernet, "wlan0" is wifi, and
  // "lo" or "docker0" get no kind and are left out.
  if (name.rfind("eth", 0) == 0 || name.rfind("en", 0) == 0) return "ethernet";
  if (name.rfind("wl", 0) == 0) return "wifi";
  return std::nullopt;
}

// Sort rank that puts ethernet before wifi.
int kind_rank(const std::string& kind) {
  if (kind == "ethernet") return 0;
  if (kind == "wifi") return 1;
  return 2;
}

struct Chosen {
  std::string kind;
  std::optional<std::string> ipv4;
  std::optional<std::string> ipv6;
};

}  // namespace

InventorySources InventorySources::system() {
  return InventorySources{system_interfaces, system_source_address};
}

bool is_usable_address(const InterfaceAddress& entry) {
  switch (entry.family) {
    case Family::Ipv4:
      // Only the first octet matters: 127.x.x.x is rejected, and every other IPv4 address is
      // usable.
      return entry.bytes[0] != 127;
    case Family::Ipv6: {
      static const std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      if (entry.bytes == loopback) return false;
      // fe80::/10 means first byte 0xfe and top two bits of the second byte 10, so fe80 through
      // febf are link-local.
      bool link_local = entry.bytes[0] == 0xfe && (entry.bytes[1] & 0xc0) == 0x80;
      return !link_local;
    }
    case Family::Other:
      return false;
  }
  return false;
}

std::string address_text(const InterfaceAddress& entry) {
  char buf[INET6_ADDRSTRLEN] = {};
  int af = entry.family == Family::Ipv4 ? AF_INET : AF_INET6;
  if (entry.family == Family::Other || ::inet_ntop(af, entry.bytes.data(), buf, sizeof(buf)) == nullptr) {
    return std::string();
  }
  return std::string(buf);
}

std::vector<cloud_messages::DeviceNetworkAddress> network_addresses_from(
    const std::vector<InterfaceAddress>& entries) {
  std::map<std::string, Chosen> table;  // ordered by name, byte-wise
  for (const auto& entry : entries) {
    if (!entry.name) continue;
    std::string name = decode_utf8_lossy(*entry.name);
    auto kind = kind_of(name);
    if (!kind) continue;
    // The interface is registered before the usability check, so a later entry with the same name
    // can still supply its address; names that never get one are dropped below.
    auto [it, added] = table.try_emplace(name, Chosen{*kind, std::nullopt, std::nullopt});
    Chosen& chosen = it->second;
    if (!is_usable_address(entry)) continue;
    if (entry.family == Family::Ipv4 && !chosen.ipv4) chosen.ipv4 = address_text(entry);
    if (entry.family == Family::Ipv6 && !chosen.ipv6) chosen.ipv6 = address_text(entry);
  }
  std::vector<cloud_messages::DeviceNetworkAddress> out;
  for (auto& [name, chosen] : table) {
    // IPv4 wins, so an interface with both reports its IPv4 and one with only IPv6 reports that.
    auto address = chosen.ipv4 ? chosen.ipv4 : chosen.ipv6;
    if (!address) continue;
    cloud_messages::DeviceNetworkAddress record;
    record.interface_name = name;
    record.kind = chosen.kind;
    record.address = *address;
    out.push_back(std::move(record));
  }
  // Kind rank first, then byte-wise name: wlan0, eth1, eth0 become eth0, eth1, wlan0.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    int ra = kind_rank(a.kind), rb = kind_rank(b.kind);
    if (ra != rb) return ra < rb;
    return a.interface_name < b.interface_name;
  });
  return out;
}

std::vector<cloud_messages::DeviceNetworkAddress> current_network_addresses(const InventorySources& sources) {
  // A missing source function is treated like an unreadable list, which gives an empty result
  // rather than an error.
  auto entries = sources.list_interfaces ? sources.list_interfaces() : std::nullopt;
  if (!entries) return {};
  return network_addresses_from(*entries);
}

std::optional<std::string> local_address_from(const std::optional<std::string>& default_route_interface,
                                              const std::optional<std::string>& onboarding_wifi_address,
                                              const InventorySources& sources) {
  // Only the default route interface is searched; its first usable IPv4 returns at once, while an
  // IPv6 is held in case a later IPv4 appears.
  if (default_route_interface) {
    auto entries = sources.list_interfaces ? sources.list_interfaces() : std::nullopt;
    if (entries) {
      std::optional<std::string> ipv6;
      for (const auto& entry : *entries) {
        if (!entry.name || decode_utf8_lossy(*entry.name) != *default_route_interface) continue;
        if (!is_usable_address(entry)) continue;
        if (entry.family == Family::Ipv4) return address_text(entry);
        if (!ipv6) ipv6 = address_text(entry);
      }
      if (ipv6) return ipv6;
    }
  }
  // The kernel source address is used only if it is usable; a loopback result falls through to the
  // onboarding address.
  if (sources.kernel_source_address) {
    auto source = sources.kernel_source_address();
    if (source && is_usable_address(*source)) return address_text(*source);
  }
  return onboarding_wifi_address;
}

}  // namespace ov::cloud_link

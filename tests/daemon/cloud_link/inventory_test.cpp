/*
 * Checks how interface entries become the reported network address list and how the device's local
 * address is chosen. Each case builds fake entries and feeds them through InventorySources
 * callbacks, so only the last test touches the real machine. network_addresses_from is checked for
 * filtering, ordering and address text. local_address_from is checked for its order of fallbacks:
 * the default route interface's own address first, then the kernel's source address, then the
 * onboarding address passed in.
 */
#include "daemon/cloud_link/inventory.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace ov::cloud_link {
namespace {

using Family = InterfaceAddress::Family;

// The text must be a valid IPv4 literal, because the parsed bytes go straight into the entry.
InterfaceAddress v4(const std::string& name, const char* text) {
  InterfaceAddress a;
  a.name = name;
  a.family = Family::Ipv4;
  ::inet_pton(AF_INET, text, a.bytes.data());
  return a;
}

InterfaceAddress v6(const std::string& name, const char* text) {
  InterfaceAddress a;
  a.name = name;
  a.family = Family::Ipv6;
  ::inet_pton(AF_INET6, text, a.bytes.data());
  return a;
}

// An entry with a name and nothing else, family left at its default; the tables expect it to be
// skipped.
InterfaceAddress link_layer(const std::string& name) {
  InterfaceAddress a;
  a.name = name;
  return a;
}

// Flattens each result to "name/kind/address" so whole lists compare as strings in one EXPECT_EQ.
std::vector<std::string> rendered(const std::vector<cloud_messages::DeviceNetworkAddress>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.interface_name + "/" + a.kind + "/" + a.address);
  return out;
}

// Rules shown by the table: loopback and link-local addresses are dropped, febf::2 included since
// it is still link-local. eth and enp names count as ethernet, wlan and wlp as wifi, other names
// are dropped. Ethernet comes before wifi, then entries sort by name, with one address per
// interface and IPv4 preferred. IPv6 text is compressed and lower-cased: in 2001:DB8:0:0:1:0:0:1
// the two zero runs are equally long, so only the first becomes "::".
TEST(InventoryTest, NetworkAddressTable) {
  using Entries = std::vector<InterfaceAddress>;
  struct Case {
    const char* label;
    Entries entries;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"loopback dropped, ethernet before wifi",
       {v4("lo", "127.0.0.1"), link_layer("eth0"), v4("eth0", "192.168.1.20"), v6("eth0", "fe80::1"),
        v4("wlan0", "10.0.0.5")},
       {"eth0/ethernet/192.168.1.20", "wlan0/wifi/10.0.0.5"}},
      {"wired names first whatever the system order",
       {v4("wlan0", "10.0.0.5"), v4("enp1s0", "10.0.0.6")},
       {"enp1s0/ethernet/10.0.0.6", "wlan0/wifi/10.0.0.5"}},
      {"name order within a kind", {v4("eth1", "10.0.0.2"), v4("eth0", "10.0.0.1")},
       {"eth0/ethernet/10.0.0.1", "eth1/ethernet/10.0.0.2"}},
      {"first IPv4 wins", {v4("eth0", "10.0.0.1"), v4("eth0", "10.0.0.2")}, {"eth0/ethernet/10.0.0.1"}},
      {"IPv4 preferred over an earlier IPv6", {v6("eth0", "2001:db8::5"), v4("eth0", "10.0.0.1")},
       {"eth0/ethernet/10.0.0.1"}},
      {"global IPv6 alone, RFC 5952 text", {v6("wlp2s0", "2001:DB8:0:0:1:0:0:1")}, {"wlp2s0/wifi/2001:db8::1:0:0:1"}},
      {"only loopback or link-local addresses, or none",
       {v4("eth0", "127.0.0.2"), v6("eth1", "fe80::2"), v6("eth1", "febf::2"), v6("eth2", "::1"), link_layer("eth3")},
       {}},
      {"other interface names never listed",
       {v4("docker0", "172.17.0.1"), v4("br0", "10.1.0.1"), v4("usb0", "10.2.0.1"), v4("wwan0", "10.3.0.1"),
        v4("e", "10.4.0.1")},
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rendered(network_addresses_from(c.entries)), c.want) << c.label;
  }
}

TEST(InventoryTest, UnreadableInterfaceListGivesNothing) {
  // An unreadable interface list gives an empty result, not an error; the null second source is
  // never needed on this path.
  InventorySources sources{[] { return std::optional<std::vector<InterfaceAddress>>(); }, nullptr};
  EXPECT_TRUE(current_network_addresses(sources).empty());
}

TEST(InventoryTest, LocalAddressSources) {
  // Counts calls to the kernel-source callback, to show it is only asked when the route interface
  // has nothing usable.
  int source_calls = 0;
  auto sources_with = [&](std::vector<InterfaceAddress> entries, std::optional<InterfaceAddress> source) {
    return InventorySources{[entries] { return std::optional(entries); },
                            [source, &source_calls] {
                              ++source_calls;
                              return source;
                            }};
  };
  std::optional<std::string> wifi = "192.168.4.9";

  // The default route interface's IPv4 address, without asking the kernel.
  auto s1 = sources_with({v6("eth0", "2001:db8::7"), v4("eth0", "192.168.1.20")}, v4("x", "10.9.9.9"));
  // The IPv6 entry comes first, yet the IPv4 address is returned and the kernel is never asked.
  EXPECT_EQ(local_address_from("eth0", wifi, s1), "192.168.1.20");
  EXPECT_EQ(source_calls, 0);

  // Only a global IPv6 on that interface.
  auto s2 = sources_with({v6("eth0", "fe80::1"), v6("eth0", "2001:db8::7")}, std::nullopt);
  // The link-local fe80::1 is skipped, leaving the global address.
  EXPECT_EQ(local_address_from("eth0", wifi, s2), "2001:db8::7");

  // No default route interface: the kernel's source address.
  auto s3 = sources_with({v4("eth0", "192.168.1.20")}, v4("x", "10.9.9.9"));
  // With no route interface, eth0's own address is ignored and the kernel's answer is used.
  EXPECT_EQ(local_address_from(std::nullopt, wifi, s3), "10.9.9.9");

  // The route interface has nothing usable and the kernel gives a loopback: the onboarding address.
  auto s4 = sources_with({v4("eth0", "127.0.0.1")}, v4("x", "127.0.0.1"));
  // Loopback from both sources falls back to the onboarding address, and with no onboarding
  // address the result is empty.
  EXPECT_EQ(local_address_from("eth0", wifi, s4), wifi);
  EXPECT_EQ(local_address_from("eth0", std::nullopt, s4), std::nullopt);
}

TEST(InventoryTest, SystemSourcesDoNotFail) {
  // Whatever this machine has, the real sources answer without throwing; loopback never shows.
  for (const auto& a : current_network_addresses()) {
    EXPECT_NE(a.interface_name, "lo");
    EXPECT_TRUE(a.kind == "ethernet" || a.kind == "wifi");
  }
  (void)local_address_from(std::nullopt, std::nullopt, InventorySources::system());
}

}  // namespace
}  // namespace ov::cloud_link

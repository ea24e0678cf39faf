/*
 * Drives the network health helpers with fixture files, loopback sockets and injected resolvers.
 * Route tables go to the default-route parser as text, and link state is read from an operstate
 * file placed under a temporary sys root. The TCP probe is tried against a live listener, a closed
 * port, malformed targets, a failing or slow resolver and a listener whose accept queue is full,
 * which pins down each result text. The warning table and the collector then check how route, link
 * state and probe outcome combine into the snapshot's warning list.
 */
#include "daemon/health/network.hpp"

#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace ov::health {
namespace {

// Header row in the kernel route table layout. The parser drops the first line whatever it holds,
// so every table below starts with this row.
const char* kHeader = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Builds one data row holding all eleven header columns. Only interface, destination, flags and
// metric vary; the gateway, counters, mask, MTU, window and IRTT columns stay fixed. Destination
// and flags are hex text and the metric is decimal.
std::string route(const char* iface, const char* dest, const char* flags, const char* metric) {
  return std::string(iface) + "\t" + dest + "\t0102A8C0\t" + flags + "\t0\t0\t" + metric +
         "\t00000000\t0\t0\t0\n";
}

TEST(NetworkTest, DefaultRouteTable) {
  struct Case {
    std::string table;
    std::optional<std::string> iface;
  };
  // The cases trace the choice. wlan0 at metric 600 loses to eth0 at 100, and equal metrics keep
  // the row listed first. A metric of "x" ranks level with 4294967295, so it loses to 4294967294
  // but wins a tie with 4294967295 by coming first. Flags 0002 lack the 0x1 bit, so that row is
  // skipped. Unparsable flags, a non-zero destination or fewer than seven fields drop a row. A
  // leading plus, space separators and a CRLF ending are all accepted.
  const Case cases[] = {
      {kHeader + route("wlan0", "00000000", "0003", "600") + route("eth0", "00000000", "0003", "100"), "eth0"},
      {kHeader + route("eth0", "00000000", "0003", "100") + route("wlan0", "00000000", "0003", "100"), "eth0"},
      {kHeader + route("a", "00000000", "0003", "x") + route("b", "00000000", "0003", "4294967294"), "b"},
      {kHeader + route("a", "00000000", "0003", "x") + route("b", "00000000", "0003", "4294967295"), "a"},
      {kHeader + route("a", "00000000", "0002", "0") + route("b", "00000000", "0003", "50"), "b"},
      {kHeader + route("a", "00000000", "zz", "0"), std::nullopt},
      {kHeader + route("a", "0000A8C0", "0003", "0"), std::nullopt},
      {kHeader + route("a", "00000000", "+0001", "+7"), "a"},
      {kHeader + std::string("eth0\t00000000\t0\t0003\t0\t0\n"), std::nullopt},  // six tokens
      {std::string(kHeader) + "eth0 00000000 0 0003 0 0 5\r\n", "eth0"},
      {route("eth0", "00000000", "0003", "0"), std::nullopt},  // the first line is always the header
      {"Iface Destination", std::nullopt},
      {"", std::nullopt},
  };
  // Streaming the table text into the failure message shows which case broke.
  for (const auto& c : cases) EXPECT_EQ(parse_default_route_interface(c.table), c.iface) << c.table;
}

TEST(NetworkTest, LinkStateTable) {
  ov::test::TempDir dir;
  SystemSources sources{dir.path() / "proc", dir.path() / "sys"};
  auto net = sources.sys_root / "class" / "net";
  // The reader takes sys_root/class/net/<iface>/operstate. Surrounding blanks and the newline are
  // trimmed, an empty file reads as an empty string, and a missing interface is a successful empty
  // result.
  const std::pair<const char*, const char*> files[] = {{"eth0", "up\n"}, {"wlan0", "  dormant \n"}, {"e", ""}};
  for (auto [iface, text] : files) {
    std::filesystem::create_directories(net / iface);
    std::ofstream(net / iface / "operstate") << text;
  }
  EXPECT_EQ(read_link_state("eth0", sources).value(), "up");
  EXPECT_EQ(read_link_state("wlan0", sources).value(), "dormant");
  EXPECT_EQ(read_link_state("e", sources).value(), std::optional<std::string>(""));
  EXPECT_EQ(read_link_state("missing", sources).value(), std::nullopt);
  // A directory named operstate cannot be read as a file, and the reader reports that as an error
  // rather than as an absent state.
  std::filesystem::create_directories(net / "dir" / "operstate");
  EXPECT_FALSE(read_link_state("dir", sources).ok());
}

// A loopback listener on an ephemeral port.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  // The value-initialised address has port zero, so the kernel picks a free port and getsockname
  // reports it back. The backlog bounds how many completed handshakes can wait without an accept.
  explicit Listener(int backlog) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // The socket closes with the object, so a scoped Listener frees its port at the end of its
  // scope, which the refused-port test relies on.
  ~Listener() { ::close(fd); }
};

TEST(ProbeTest, ConnectsToLoopbackListener) {
  Listener l(4);
  // The kernel completes handshakes into the backlog, so the connect succeeds even though nothing
  // ever calls accept.
  auto r = probe_tcp_reachability("127.0.0.1:" + std::to_string(l.port), std::chrono::seconds(3));
  EXPECT_EQ(r, (NetworkReachability{true, "TCP connect succeeded."}));
  // A host name goes through resolution first. The IP form is checked for the exact detail text,
  // while the name form is checked only for success.
  auto named = probe_tcp_reachability("localhost:" + std::to_string(l.port), std::chrono::seconds(3));
  EXPECT_TRUE(named.ok) << named.detail;
}

TEST(ProbeTest, RefusedPortFails) {
  std::uint16_t port;
  {
    // The listener closes at the end of this block, leaving the port with nothing listening, so
    // the later connect is refused.
    Listener l(1);
    port = l.port;
  }
  auto r = probe_tcp_reachability("127.0.0.1:" + std::to_string(port), std::chrono::seconds(3));
  EXPECT_FALSE(r.ok);
  // The detail joins the fixed prefix, the system error text and its error number in parentheses.
  EXPECT_EQ(r.detail, "TCP connect failed: Connection refused (os error 111)");
}

TEST(ProbeTest, MalformedTargetsFailAtOnce) {
  // Each target here fails: one with no port, an empty string, an empty port, a port above 65535,
  // and IPv6 text not written as a bracketed address plus port. Every detail starts with the same
  // prefix as a refused connect.
  for (const char* target : {"127.0.0.1", "", "host:", "host:99999", "[::1]", "::1:80", "[nothost]:80"}) {
    auto r = probe_tcp_reachability(target, std::chrono::seconds(3));
    EXPECT_FALSE(r.ok) << target;
    EXPECT_EQ(r.detail.rfind("TCP connect failed: ", 0), 0u) << target << ": " << r.detail;
  }
}

TEST(ProbeTest, ResolverErrorAndEmptyAnswerFail) {
  // The third argument replaces name resolution. An error string it returns is appended after the
  // prefix, and an empty address list also fails.
  ProbeResolver failing = [](const std::string&, std::uint16_t) -> Result<std::vector<ResolvedAddress>, std::string> {
    return Err(std::string("no such host"));
  };
  EXPECT_EQ(probe_tcp_reachability("device.invalid:80", std::chrono::seconds(1), failing).detail,
            "TCP connect failed: no such host");
  ProbeResolver empty = [](const std::string&, std::uint16_t) -> Result<std::vector<ResolvedAddress>, std::string> {
    return std::vector<ResolvedAddress>{};
  };
  EXPECT_FALSE(probe_tcp_reachability("device.invalid:80", std::chrono::seconds(1), empty).ok);
}

TEST(ProbeTest, DeadlineCoversSlowResolution) {
  ProbeResolver slow = [](const std::string&, std::uint16_t) -> Result<std::vector<ResolvedAddress>, std::string> {
    // The resolver sleeps three seconds, yet the probe reports a timeout after one, so the
    // deadline is counted from before resolution and not only around the connect.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return std::vector<ResolvedAddress>{};
  };
  // A time-out of 0 acts as one second.
  auto r = probe_tcp_reachability("slow.example:443", std::chrono::seconds(0), slow);
  EXPECT_EQ(r, (NetworkReachability{false, "TCP connect timed out after 1s."}));
}

TEST(ProbeTest, UnansweredConnectTimesOut) {
  // A listener that never accepts: once its queue is full, further handshakes go unanswered.
  Listener l(0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(l.port);
  std::vector<int> fillers;
  // Eight connects exceed what a backlog of 0 admits. They are non-blocking so the loop does not
  // wait on the ones that go unanswered.
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  // Until the accept queue is full (for a listening socket the kernel gives its length and
  // limit as tcpi_unacked and tcpi_sacked).
  ASSERT_TRUE(ov::test::eventually([&] {
    tcp_info info{};
    socklen_t len = sizeof info;
    return ::getsockopt(l.fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_unacked > info.tcpi_sacked;
  }));
  auto r = probe_tcp_reachability("127.0.0.1:" + std::to_string(l.port), std::chrono::seconds(1));
  // The fillers close only after the probe, so the queue stays full for the probe's whole run.
  for (int fd : fillers) ::close(fd);
  EXPECT_EQ(r, (NetworkReachability{false, "TCP connect timed out after 1s."}));
}

TEST(NetworkWarningsTest, Table) {
  // Warnings stay empty for an absent bootstrap and for a connecting one with setup incomplete.
  // They appear once the stage is connected or setup is complete, as the first four expectations
  // show.
  const BootstrapRuntimeSnapshot absent{};
  const BootstrapRuntimeSnapshot complete{true, ProvisioningStage::idle, true, 1};
  const BootstrapRuntimeSnapshot connecting{true, ProvisioningStage::connecting, false, 1};
  const BootstrapRuntimeSnapshot connected{true, ProvisioningStage::connected, false, 1};
  const std::optional<std::string> none;
  const std::optional<std::string> target = "example.test:443";
  const std::optional<NetworkReachability> failed = NetworkReachability{false, "TCP connect failed: x"};
  const std::optional<NetworkReachability> reached = NetworkReachability{true, "TCP connect succeeded."};
  using V = std::vector<std::string>;
  const std::string no_route = "default route is unavailable.";
  const std::string probe = "network reachability probe to example.test:443 failed.";
  // Builds the expected link warning with the reported state quoted verbatim.
  auto link = [](const char* s) { return "default route interface reported '" + std::string(s) + "' instead of an active link state."; };

  EXPECT_EQ(network_warnings(absent, none, none, target, failed), V{});
  EXPECT_EQ(network_warnings(connecting, none, none, target, failed), V{});
  EXPECT_EQ(network_warnings(connected, none, none, target, failed), (V{no_route, probe}));
  EXPECT_EQ(network_warnings(complete, none, none, none, std::nullopt), V{no_route});
  EXPECT_EQ(network_warnings(complete, "eth0", "up", target, reached), V{});
  // "up" and "unknown" count as active, and a missing link state raises nothing. "down",
  // "dormant", upper-case "UP" and an empty text each raise the link warning, so the comparison is
  // on exact text.
  EXPECT_EQ(network_warnings(complete, "eth0", "unknown", none, std::nullopt), V{});
  EXPECT_EQ(network_warnings(complete, "eth0", none, none, std::nullopt), V{});
  for (const char* state : {"down", "dormant", "UP", ""}) {
    EXPECT_EQ(network_warnings(complete, "eth0", std::string(state), none, std::nullopt), V{link(state)});
  }
  // The link warning is listed before the probe warning.
  EXPECT_EQ(network_warnings(complete, "eth0", "down", target, failed), (V{link("down"), probe}));
}

TEST(NetworkCollectTest, ReadsRouteAndLinkFromFixtureRoots) {
  ov::test::TempDir dir;
  SystemSources sources{dir.path() / "proc", dir.path() / "sys"};
  // The files sit where the collector reads them: the route table at proc_root/net/route and the
  // link state at sys_root/class/net/wlan0/operstate.
  std::filesystem::create_directories(sources.proc_root / "net");
  std::ofstream(sources.proc_root / "net" / "route") << kHeader << route("wlan0", "00000000", "0003", "600");
  std::filesystem::create_directories(sources.sys_root / "class" / "net" / "wlan0");
  std::ofstream(sources.sys_root / "class" / "net" / "wlan0" / "operstate") << "down\n";
  // A default config has no probe target, so probe_target and reachability stay empty in the
  // expected snapshot.
  RuntimeDaemonConfig config;
  const BootstrapRuntimeSnapshot complete{true, ProvisioningStage::connected, true, 1};
  auto snap = collect_network_snapshot(config, complete, sources);
  EXPECT_EQ(snap, (NetworkSnapshot{"wlan0", "down", std::nullopt, std::nullopt,
                                   {"default route interface reported 'down' instead of an active link state."}}));

  Listener l(4);
  config.network_probe_target = "127.0.0.1:" + std::to_string(l.port);
  // Roots that do not exist give no route and no link state, and the missing route becomes the
  // only warning. The probe runs regardless and succeeds against the listener.
  snap = collect_network_snapshot(config, complete, SystemSources{dir.path() / "none", dir.path() / "none"});
  EXPECT_EQ(snap.default_route_interface, std::nullopt);
  EXPECT_EQ(snap.link_state, std::nullopt);
  EXPECT_EQ(snap.probe_target, config.network_probe_target);
  EXPECT_EQ(snap.reachability, (NetworkReachability{true, "TCP connect succeeded."}));
  EXPECT_EQ(snap.warnings, std::vector<std::string>{"default route is unavailable."});
}

}  // namespace
}  // namespace ov::health

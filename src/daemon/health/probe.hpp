// The TCP reachability probe: one connection attempt to "host:port", "a.b.c.d:port" or
// "[v6]:port", bounded by a deadline that covers name resolution as well as the connect.
//
// Resolution runs on a helper thread that is abandoned (left to finish on its own) when the
// deadline passes first; the connect is non-blocking and waited for with poll. The
// connection is closed at once; nothing is sent. Never fails: every problem becomes a
// detail text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <vector>

#include "common/json/record.hpp"
#include "common/result.hpp"

namespace ov::health {

struct NetworkReachability {
  bool ok = false;
  std::string detail;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = NetworkReachability;
    return record("NetworkReachability", field("ok", &S::ok), field("detail", &S::detail));
  }
  bool operator==(const NetworkReachability&) const = default;
};

inline constexpr std::string_view kProbeSucceeded = "TCP connect succeeded.";

struct ResolvedAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// Resolves a host name and port to addresses, in the resolver's order; the error is the
// text that follows "TCP connect failed: ".
using ProbeResolver =
    std::function<Result<std::vector<ResolvedAddress>, std::string>(const std::string& host, std::uint16_t port)>;

// The system resolver (getaddrinfo, stream sockets).
Result<std::vector<ResolvedAddress>, std::string> resolve_with_system(const std::string& host, std::uint16_t port);

// `timeout` below one second counts as one second. An empty resolver means the system's.
NetworkReachability probe_tcp_reachability(std::string_view target, std::chrono::seconds timeout,
                                           const ProbeResolver& resolver = {});

}  // namespace ov::health

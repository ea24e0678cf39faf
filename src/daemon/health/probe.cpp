/*
 * Checks that a "host:port" target accepts a TCP connection within a deadline fixed when the probe
 * starts. The target is parsed first: an IP literal is used directly, while a name goes through
 * resolve_before, which runs the resolver on a detached thread and stops waiting at the deadline.
 * connect_one then tries each resolved address in order, using a non-blocking connect and poll
 * against the same deadline. The first success ends the probe and so does a timeout, while a plain
 * failure moves on to the next address. Every outcome is folded into a NetworkReachability.
 */
#include "daemon/health/probe.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "common/error.hpp"
#include "daemon/health/resources.hpp"

namespace ov::health {

namespace {

using Clock = std::chrono::steady_clock;

struct Target {
  std::string host;
  std::uint16_t port = 0;
  std::optional<ResolvedAddress> literal;  // set when the host is an IP address
};

std::string failed(std::string_view why) { return "TCP connect failed: " + std::string(why); }

// Copies a concrete socket address into the storage-sized record and stores its real length, which
// connect needs.
template <class SockAddr>
ResolvedAddress resolved(const SockAddr& a) {
  ResolvedAddress r;
  std::memcpy(&r.address, &a, sizeof a);
  r.length = sizeof a;
  return r;
}

Result<std::uint16_t, std::string> parse_port(std::string_view text) {
  auto n = parse_unsigned_decimal(text);
  // parse_unsigned_decimal accepts a leading '+', so "+80" is port 80, while "65536" or an empty
  // port is rejected.
  if (!n || *n > 65535) return Err(std::string("invalid port value"));
  return static_cast<std::uint16_t>(*n);
}

Result<Target, std::string> parse_target(std::string_view text) {
  Target t;
  // The bracketed form must be "[v6]:port" with an IPv6 literal inside: "[::1]:22" gives host
  // "::1" and port 22, while "[::1]" without a port fails the "]:" search.
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return Err(std::string("invalid socket address"));
    t.host = std::string(text.substr(1, close - 1));
    OV_ASSIGN_OR_RETURN(t.port, parse_port(text.substr(close + 2)));
    sockaddr_in6 a6{};
    if (::inet_pton(AF_INET6, t.host.c_str(), &a6.sin6_addr) != 1) return Err(std::string("invalid socket address"));
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(t.port);
    t.literal = resolved(a6);
    return t;
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Err(std::string("invalid socket address"));
  t.host = std::string(text.substr(0, colon));
  OV_ASSIGN_OR_RETURN(t.port, parse_port(text.substr(colon + 1)));
  // A host still holding a colon is an unbracketed IPv6 address and is refused, since its port
  // boundary is ambiguous.
  if (t.host.find(':') != std::string::npos) return Err(std::string("invalid socket address"));
  sockaddr_in a4{};
  // A host that is not a dotted IPv4 literal stays a name, with literal left empty so the caller
  // resolves it.
  if (::inet_pton(AF_INET, t.host.c_str(), &a4.sin_addr) == 1) {
    a4.sin_family = AF_INET;
    a4.sin_port = htons(t.port);
    t.literal = resolved(a4);
  }
  return t;
}

// What the resolver thread and the waiting probe share; the thread may outlive the probe.
struct Resolution {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Placeholder until the thread stores its outcome; it is only read after done is set.
  Result<std::vector<ResolvedAddress>, std::string> result = Err(std::string("not resolved"));
};

// Resolves on a helper thread; none when the deadline passed first.
std::optional<Result<std::vector<ResolvedAddress>, std::string>> resolve_before(
    const ProbeResolver& resolver, const std::string& host, std::uint16_t port,
    std::optional<Clock::time_point> deadline) {
  // Held by shared_ptr so the detached thread keeps the state alive after this function returns on
  // timeout.
  auto shared = std::make_shared<Resolution>();
  // An empty resolver falls back to getaddrinfo through resolve_with_system.
  ProbeResolver fn = resolver ? resolver : ProbeResolver(resolve_with_system);
  try {
    // The thread captures the resolver, host and port by value, so it needs nothing from this
    // frame once detached.
    std::thread([shared, fn, host, port] {
      auto r = fn(host, port);
      std::lock_guard lock(shared->mu);
      shared->result = std::move(r);
      shared->done = true;
      shared->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // Failing to start a thread becomes an ordinary resolution error rather than an exception.
    return Result<std::vector<ResolvedAddress>, std::string>(Err(std::string(e.what())));
  }
  std::unique_lock lock(shared->mu);
  if (deadline) {
    // The predicate form covers spurious wakeups and a result that arrived before waiting began.
    // On timeout the thread is abandoned and its later result is discarded.
    if (!shared->cv.wait_until(lock, *deadline, [&] { return shared->done; })) return std::nullopt;
  } else {
    // Without a deadline the wait lasts as long as the resolver takes.
    shared->cv.wait(lock, [&] { return shared->done; });
  }
  return std::move(shared->result);
}

enum class ConnectOutcome { Connected, Failed, TimedOut };

ConnectOutcome connect_one(const ResolvedAddress& addr, std::optional<Clock::time_point> deadline, int& error) {
  // Non-blocking so the connect can be bounded by poll; close-on-exec keeps the descriptor out of
  // spawned commands.
  int fd = ::socket(addr.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return ConnectOutcome::Failed;
  }
  // Closes the socket on every return, success included, so a successful probe opens the
  // connection and drops it at once.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // A connect may finish at once, for example to a local address, with no wait.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr.address), addr.length) == 0) {
    return ConnectOutcome::Connected;
  }
  if (errno != EINPROGRESS) {
    error = errno;
    return ConnectOutcome::Failed;
  }
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      // The remaining time is rounded up to whole milliseconds, so 0.3 ms left waits 1 ms instead
      // of reaching zero early. It is clamped to int because poll takes an int timeout.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return ConnectOutcome::TimedOut;
      wait_ms = left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(left);
    }
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, wait_ms);
    if (n < 0) {
      // A signal interrupting poll restarts the loop, which recomputes the remaining time.
      if (errno == EINTR) continue;
      error = errno;
      return ConnectOutcome::Failed;
    }
    if (n == 0) continue;  // the deadline check above decides
    int so_error = 0;
    socklen_t len = sizeof so_error;
    // Once the socket is writable, SO_ERROR holds the connect's result: 0 means connected,
    // otherwise an error code such as ECONNREFUSED.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
      error = errno;
      return ConnectOutcome::Failed;
    }
    if (so_error == 0) return ConnectOutcome::Connected;
    error = so_error;
    return ConnectOutcome::Failed;
  }
}

}  // namespace

Result<std::vector<ResolvedAddress>, std::string> resolve_with_system(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means the reason is in errno, so the OS error is shown instead of the resolver's
    // generic text.
    std::string why = rc == EAI_SYSTEM ? IoError::last_os_error().display() : std::string(::gai_strerror(rc));
    return Err("failed to lookup address information: " + why);
  }
  std::vector<ResolvedAddress> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    // Entries without an address, or larger than the storage, are skipped rather than truncated.
    if (!ai->ai_addr || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddress r;
    std::memcpy(&r.address, ai->ai_addr, ai->ai_addrlen);
    r.length = ai->ai_addrlen;
    out.push_back(r);
  }
  ::freeaddrinfo(list);
  return out;
}

NetworkReachability probe_tcp_reachability(std::string_view target, std::chrono::seconds timeout,
                                           const ProbeResolver& resolver) {
  // The timeout message reports the clamped value, so a zero timeout reads "after 1s."
  if (timeout < std::chrono::seconds(1)) timeout = std::chrono::seconds(1);
  const auto start = Clock::now();
  std::optional<Clock::time_point> deadline;
  // A deadline beyond what the clock can hold means no time limit.
  if (timeout < std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start)) {
    deadline = start + timeout;
  }
  const NetworkReachability timed_out{false, "TCP connect timed out after " + std::to_string(timeout.count()) + "s."};

  auto parsed = parse_target(target);
  // Parse errors fail at once and use none of the time budget.
  if (!parsed) return {false, failed(parsed.error())};
  std::vector<ResolvedAddress> addresses;
  if (parsed->literal) {
    addresses.push_back(*parsed->literal);
  } else {
    auto resolved = resolve_before(resolver, parsed->host, parsed->port, deadline);
    // The deadline passing during resolution is reported the same way as a connect timeout.
    if (!resolved) return timed_out;
    if (!*resolved) return {false, failed(resolved->error())};
    addresses = std::move(*resolved).value();
    if (addresses.empty()) return {false, failed("could not resolve to any addresses")};
  }
  int last_error = 0;
  // All addresses share one deadline, so a slow first address can leave no time for the rest.
  for (const auto& addr : addresses) {
    switch (connect_one(addr, deadline, last_error)) {
      case ConnectOutcome::Connected: return {true, std::string(kProbeSucceeded)};
      case ConnectOutcome::TimedOut: return timed_out;
      case ConnectOutcome::Failed: break;
    }
  }
  // last_error holds the errno of the last address tried; earlier failures are overwritten.
  return {false, failed(IoError::from_errno(last_error).display())};
}

}  // namespace ov::health

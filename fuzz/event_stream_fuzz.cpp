// Server-sent events arrive from the runtime's local runs API through the HTTP client's line
// readers. A loopback server in this process sends the input (after its first byte) as the
// body of a 200 reply, in writes of 1 to 256 bytes (the first byte) so that lines are cut
// at every place across reads. For both readers, pushed and pulled, the lines read must be
// exactly the body cut at each line feed, one carriage return before it dropped, an
// unterminated last line included; a reply fails as over its cap exactly when the body holds
// a line longer than the cap. Every line then goes through the runs API's event reading: an
// event comes only from a "data: " line whose trimmed rest is a JSON object, and its name is
// its "event" string or nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "daemon/core/http_client.hpp"
#include "daemon/gateway/runs_api.hpp"
#include "fuzz_files.hpp"

namespace {

using ov::fuzz::check;

constexpr std::size_t kLineCap = 256;

// Serves one body per connection; the target sets it before each request.
class LoopbackServer {
 public:
  LoopbackServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(listen_fd_ >= 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    check(::listen(listen_fd_, 16) == 0);
    socklen_t len = sizeof addr;
    check(::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/runs/r/events";
    std::thread([this] { serve(); }).detach();
  }

  const std::string& url() const { return url_; }

  void set_reply(std::string body, std::size_t piece) {
    std::lock_guard<std::mutex> lock(mu_);
    body_ = std::move(body);
    piece_ = piece;
  }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::string body;
      std::size_t piece = 1;
      {
        std::lock_guard<std::mutex> lock(mu_);
        body = body_;
        piece = piece_;
      }
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
      for (std::size_t at = 0; at < body.size(); at += piece) send_all(fd, std::string_view(body).substr(at, piece));
      ::close(fd);
    }
  }

  static void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int listen_fd_ = -1;
  std::string url_;
  std::mutex mu_;
  std::string body_;
  std::size_t piece_ = 1;
};

LoopbackServer& server() {
  static auto* s = [] {
    ov::http_client_global_init();
    return new LoopbackServer();
  }();
  return *s;
}

// The body cut at each line feed, as the reader must give it.
std::vector<std::string> expected_lines(std::string_view body, bool& has_long_line) {
  std::vector<std::string> out;
  has_long_line = false;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t lf = body.find('\n', start);
    const bool terminated = lf != std::string_view::npos;
    if (!terminated) lf = body.size();
    std::string_view line = body.substr(start, lf - start);
    if (line.size() > kLineCap) has_long_line = true;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    start = lf + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  server().set_reply(std::string(body), static_cast<std::size_t>(data[0]) + 1);

  ov::HttpRequest request;
  request.url = server().url();
  request.headers = {{"Accept", "text/event-stream"}};
  request.timeout = std::chrono::seconds(20);
  request.max_body_bytes = kLineCap;
  std::vector<std::string> lines;
  auto outcome = ov::http_stream_lines(request, [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });

  bool has_long_line = false;
  const auto expected = expected_lines(body, has_long_line);
  if (outcome) {
    check(outcome->status == 200 && !outcome->stopped_early);
    check(lines == expected);
  } else {
    check(outcome.error().over_cap && has_long_line);
    // What came before the failure is a prefix of the expected lines.
    check(lines.size() <= expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) check(lines[i] == expected[i]);
  }

  // The pulled reader gives the same lines, then the end or the same failure.
  auto stream = ov::open_http_line_stream(request);
  check(static_cast<bool>(stream));
  check(stream->response().status == 200);
  std::vector<std::string> pulled;
  bool failed = false;
  for (;;) {
    auto line = stream->read_line();
    if (!line) {
      check(line.error().over_cap);
      failed = true;
      break;
    }
    if (!*line) break;
    pulled.push_back(std::move(**line));
  }
  check(failed == !static_cast<bool>(outcome));
  check(failed == has_long_line);
  if (failed) {
    check(pulled.size() <= expected.size());
    for (std::size_t i = 0; i < pulled.size(); ++i) check(pulled[i] == expected[i]);
  } else {
    check(pulled == expected);
  }

  for (const auto& line : expected) {
    auto event = ov::gateway::parse_run_event_line(line);
    const bool data_object = line.starts_with("data: ") &&
                             ov::trim_unicode_white_space(std::string_view(line).substr(6)).starts_with("{");
    if (!data_object) check(!event);
    if (!event) continue;
    check(event->get().is_object());
    const std::string name = ov::gateway::run_event_name(*event);
    auto member = event->get().find("event");
    if (member != event->get().end() && member->is_string()) {
      check(name == member->get<std::string>());
    } else {
      check(name.empty());
    }
  }
  return 0;
}

#include "daemon/health/network.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

#include "daemon/health/resources.hpp"

namespace ov::health {

namespace {

std::optional<std::uint32_t> parse_u32(std::string_view token, int base) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value, base);
  if (ec != std::errc() || ptr != token.data() + token.size()) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<std::string> parse_default_route_interface(std::string_view route_table) {
  auto lines = split_lines(route_table);
  std::optional<std::string_view> best;
  std::uint32_t best_metric = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto tokens = split_whitespace(lines[i]);
    if (tokens.size() < 7) continue;
    if (tokens[1] != "00000000") continue;
    auto flags = parse_u32(tokens[3], 16);
    if (!flags || (*flags & 0x0001u) == 0) continue;
    std::uint32_t metric = parse_u32(tokens[6], 10).value_or(std::numeric_limits<std::uint32_t>::max());
    if (!best || metric < best_metric) {
      best = tokens[0];
      best_metric = metric;
    }
  }
  if (!best) return std::nullopt;
  return std::string(*best);
}

Result<std::optional<std::string>, IoError> read_link_state(std::string_view interface_name,
                                                           const SystemSources& sources) {
  auto path = sources.sys_root / "class" / "net" / std::string(interface_name) / "operstate";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Err(IoError::last_os_error());
  }
  std::string text;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      IoError e = IoError::last_os_error();
      ::close(fd);
      return Err(std::move(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::string(trim(text)));
}

}  // namespace ov::health

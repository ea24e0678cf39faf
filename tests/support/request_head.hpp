// The head of an HTTP request exactly as it arrived: the loopback fakes record it from the
// raw bytes because cpp-httplib keeps headers sorted by name.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov::test {

struct RawRequestHead {
  std::string method;
  std::string target;  // exactly as on the request line
  // In the order received; each value as sent after the one space that follows the colon.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Reads the request line and header lines of `raw` up to the blank line (or its end).
inline RawRequestHead parse_raw_request_head(std::string_view raw) {
  RawRequestHead out;
  std::string_view head = raw.substr(0, raw.find("\r\n\r\n"));
  auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.rfind(' ');
  if (sp1 != std::string_view::npos && sp2 > sp1) {
    out.method = std::string(request_line.substr(0, sp1));
    out.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  }
  while (line_end != std::string_view::npos) {
    auto start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line =
        head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    // Only the one space the client puts after the colon: the value is kept as sent.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    out.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return out;
}

}  // namespace ov::test

/*
 * Reads a file as UTF-8 text and cuts text into tokens or lines; both splitters return views into
 * the caller's string, so that string must outlive the result.
 */
#include "daemon/health/sources.hpp"

#include "common/fs.hpp"
#include "common/text.hpp"

namespace ov::health {

namespace {

// Matches the six ASCII white-space bytes without consulting the locale as std::isspace does; no
// byte of a multi-byte UTF-8 character ever matches.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  if (!text || !is_valid_utf8(text.value())) return std::nullopt;
  return std::move(text).value();
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// For "a\r\nb\n" this gives "a" and "b"; "\n" gives one empty line, and "" gives an empty vector.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = nl == std::string_view::npos ? text.substr(start) : text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace ov::health

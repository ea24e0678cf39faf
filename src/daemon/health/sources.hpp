// Where the health monitor reads the kernel's view of the machine. The daemon uses the
// real /proc and /sys; tests point both roots at fixture trees.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::health {

struct SystemSources {
  std::filesystem::path proc_root = "/proc";
  std::filesystem::path sys_root = "/sys";
};

// The whole file as text; none when it cannot be opened or read, or is not valid UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

// Splits at runs of ASCII white space, dropping empty tokens.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Splits at line feeds, dropping one carriage return that ends a line. A final line
// feed does not start another line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace ov::health

/*
 * Parses /proc meminfo and loadavg text, measures a file system with statvfs, and derives
 * low-memory and low-disk warnings. collect_resource_snapshot reads each source independently,
 * fills the snapshot, and only then passes it to resource_warnings, so warnings only see figures
 * that were actually read.
 */
#include "daemon/health/resources.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <sys/statvfs.h>

#include "common/text.hpp"

namespace ov::health {

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view token) {
  // from_chars rejects any sign, so a leading '+' is removed by hand; "+" alone becomes empty and
  // yields none.
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value, 10);
  // Trailing characters (as in "12kB") or values above 2^64 - 1 fail.
  if (ec != std::errc() || ptr != token.data() + token.size()) return std::nullopt;
  return value;
}

MemoryFigures parse_meminfo(std::string_view text) {
  MemoryFigures figures;
  for (auto line : split_lines(text)) {
    auto tokens = split_whitespace(line);
    if (tokens.empty()) continue;
    auto value = [&]() -> std::optional<std::uint64_t> {
      // "MemTotal:   16384 kB" yields 16384; the unit column is ignored.
      return tokens.size() > 1 ? parse_unsigned_decimal(tokens[1]) : std::nullopt;
    };
    if (tokens[0] == "MemTotal:") {
      figures.total_kib = value();
    } else if (tokens[0] == "MemAvailable:") {
      figures.available_kib = value();
    }
  }
  return figures;
}

std::optional<double> parse_loadavg(std::string_view text) {
  auto tokens = split_whitespace(text);
  if (tokens.empty()) return std::nullopt;
  std::string_view token = tokens[0];
  if (!token.empty() && token.front() == '+') {
    token.remove_prefix(1);
    // Without this check, "+-1" would parse as -1 once the '+' is stripped.
    if (token.empty() || token.front() == '-') return std::nullopt;
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value,
                                   std::chars_format::general);
  // from_chars accepts "inf" and "nan" text, so non-finite values are rejected here. For "0.52
  // 0.40 0.35 1/123 4567" the result is 0.52.
  if (ec != std::errc() || ptr != token.data() + token.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::vector<std::string> resource_warnings(const ResourceSnapshot& figures) {
  std::vector<std::string> warnings;
  if (figures.memory_total_kib && figures.memory_available_kib && *figures.memory_total_kib != 0) {
    std::uint64_t times_ten = 0;
    // Tests whether available is below 10% of total without dividing. With total 1000000 kB and
    // available 90000 kB, 900000 < 1000000 raises the warning. If the product overflows, available
    // is far above any total and no warning is raised.
    if (!__builtin_mul_overflow(*figures.memory_available_kib, std::uint64_t{10}, &times_ten) &&
        times_ten < *figures.memory_total_kib) {
      warnings.emplace_back(kLowMemoryWarning);
    }
  }
  // The threshold is 2^30 bytes (1 GiB) available; a missing total suppresses the warning even
  // when the available figure was read.
  if (figures.disk_total_bytes && figures.disk_available_bytes &&
      *figures.disk_available_bytes < (std::uint64_t{1} << 30)) {
    warnings.emplace_back(kLowDiskWarning);
  }
  return warnings;
}

namespace {

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  // Clamps to the maximum instead of wrapping, so a huge file system never reports a small size.
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

}  // namespace

ResourceSnapshot collect_resource_snapshot(const std::filesystem::path& path, const SystemSources& sources) {
  ResourceSnapshot snap;
  if (auto meminfo = read_utf8_file(sources.proc_root / "meminfo")) {
    auto figures = parse_meminfo(*meminfo);
    snap.memory_total_kib = figures.total_kib;
    snap.memory_available_kib = figures.available_kib;
  }
  if (auto loadavg = read_utf8_file(sources.proc_root / "loadavg")) {
    snap.load_average_1m = parse_loadavg(*loadavg);
  }
  const std::string& raw = path.native();
  struct statvfs st {};
  // An embedded NUL would cut the path at c_str and measure a different path, so such paths are
  // not measured.
  if (raw.find('\0') == std::string::npos && ::statvfs(raw.c_str(), &st) == 0) {
    snap.disk_total_bytes = saturating_mul(st.f_frsize, st.f_blocks);
    // f_bavail counts the blocks available to unprivileged users, which can be fewer than the free
    // blocks.
    snap.disk_available_bytes = saturating_mul(st.f_frsize, st.f_bavail);
  }
  // The path text is recorded even when statvfs failed; invalid UTF-8 is replaced rather than
  // rejected.
  snap.disk_mount = decode_utf8_lossy(raw);
  snap.warnings = resource_warnings(snap);
  return snap;
}

}  // namespace ov::health

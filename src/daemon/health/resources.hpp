// Memory, load and disk of the machine, with the two resource warnings.
//
// collect_resource_snapshot never fails: a source that cannot be read leaves its figures
// absent, and an absent figure raises no warning.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.hpp"
#include "daemon/health/sources.hpp"

namespace ov::health {

inline constexpr std::string_view kLowMemoryWarning = "memory available is below 10%";
inline constexpr std::string_view kLowDiskWarning = "disk space under the yelt state path is below 1 GiB";

struct ResourceSnapshot {
  std::optional<double> load_average_1m;
  std::optional<std::uint64_t> memory_total_kib;
  std::optional<std::uint64_t> memory_available_kib;
  std::string disk_mount;
  std::optional<std::uint64_t> disk_total_bytes;
  std::optional<std::uint64_t> disk_available_bytes;
  std::vector<std::string> warnings;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = ResourceSnapshot;
    return record("ResourceSnapshot",
                  field("load_average_1m", &S::load_average_1m, Read::optional, Absent::null),
                  field("memory_total_kib", &S::memory_total_kib, Read::optional, Absent::null),
                  field("memory_available_kib", &S::memory_available_kib, Read::optional, Absent::null),
                  field("disk_mount", &S::disk_mount),
                  field("disk_total_bytes", &S::disk_total_bytes, Read::optional, Absent::null),
                  field("disk_available_bytes", &S::disk_available_bytes, Read::optional, Absent::null),
                  field("warnings", &S::warnings));
  }
  bool operator==(const ResourceSnapshot&) const = default;
};

struct MemoryFigures {
  std::optional<std::uint64_t> total_kib;
  std::optional<std::uint64_t> available_kib;
  bool operator==(const MemoryFigures&) const = default;
};

// An optional "+" then decimal digits, at most 2^64 - 1; nothing else.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view token);

// MemTotal and MemAvailable of a /proc/meminfo text; a later line of the same key wins,
// even when its value does not parse.
MemoryFigures parse_meminfo(std::string_view text);

// The first figure of a /proc/loadavg text; none unless it is a finite number.
std::optional<double> parse_loadavg(std::string_view text);

// The two warnings for the given figures, memory first.
std::vector<std::string> resource_warnings(const ResourceSnapshot& figures);

// Measures `path`'s file system (statvfs) and reads meminfo and loadavg under the proc root.
ResourceSnapshot collect_resource_snapshot(const std::filesystem::path& path,
                                           const SystemSources& sources = {});

}  // namespace ov::health

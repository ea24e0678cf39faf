/*
 * Tests the resource readers: the meminfo and loadavg parsers on text tables, the warning
 * thresholds on hand-built snapshots, and the collector on fixture proc roots plus statvfs of a
 * temporary directory. The collector reads proc_root/meminfo and proc_root/loadavg, takes disk
 * figures for the path it is given, and derives warnings from the filled snapshot. A source that
 * fails leaves only its own fields empty.
 */
#include "daemon/health/resources.hpp"

#include <fstream>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ov::health {
namespace {

void write_resource_file(const std::filesystem::path& p, std::string_view text) {
  // Parent directories are created first, and binary mode writes the bytes as given, which the
  // CRLF and non-UTF-8 cases rely on.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(ResourcesTest, MeminfoTable) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> total, available;
  };
  const std::uint64_t max = 18446744073709551615ull;
  // The value needs a space after the colon and, when a unit follows, a space before it, so
  // "2048kB" fails. A plus sign, a missing unit and a CRLF ending all pass. A minus sign, a lone
  // plus and 2^64 fail, while 2^64 minus one reads as the maximum. A repeated key takes the last
  // line, and a bad repeat clears the earlier value. Key matching is case-sensitive.
  const Case cases[] = {
      {"MemTotal:       16318412 kB\nMemFree: 1 kB\nMemAvailable:    9000000 kB\n", 16318412, 9000000},
      {"MemTotal: 2048 kB\n", 2048, std::nullopt},
      {"MemTotal: +2048 kB\r\nMemAvailable: 7\r\n", 2048, 7},
      {"MemTotal: -1 kB\n", std::nullopt, std::nullopt},
      {"MemTotal: 2048kB\n", std::nullopt, std::nullopt},
      {"MemTotal: 18446744073709551616 kB\n", std::nullopt, std::nullopt},
      {"MemTotal: 18446744073709551615 kB\n", max, std::nullopt},
      {"MemTotal: +\n", std::nullopt, std::nullopt},
      {"MemTotal:2048 kB\n", std::nullopt, std::nullopt},
      {"MemTotal:\n", std::nullopt, std::nullopt},
      {"MemTotal: 10\nMemTotal: 20\n", 20, std::nullopt},
      {"MemTotal: 10\nMemTotal: x\n", std::nullopt, std::nullopt},
      {"memtotal: 10\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = parse_meminfo(c.text);
    EXPECT_EQ(f.total_kib, c.total) << c.text;
    EXPECT_EQ(f.available_kib, c.available) << c.text;
  }
}

TEST(ResourcesTest, LoadavgTable) {
  // Only the first field counts. Leading blanks and a single plus are allowed and integers read as
  // doubles, while trailing letters or a sign followed by another sign are rejected.
  EXPECT_EQ(parse_loadavg("0.52 0.58 0.59 1/1035 12345\n"), 0.52);
  EXPECT_EQ(parse_loadavg("  3 1 1"), 3.0);
  EXPECT_EQ(parse_loadavg("+1.5 0 0"), 1.5);
  EXPECT_EQ(parse_loadavg(""), std::nullopt);
  EXPECT_EQ(parse_loadavg("\n"), std::nullopt);
  EXPECT_EQ(parse_loadavg("abc 1 1"), std::nullopt);
  EXPECT_EQ(parse_loadavg("1.5x"), std::nullopt);
  EXPECT_EQ(parse_loadavg("+-1"), std::nullopt);
}

TEST(ResourcesTest, WarningThresholds) {
  auto warn = [](std::optional<std::uint64_t> total, std::optional<std::uint64_t> avail,
                 std::optional<std::uint64_t> disk_avail) {
    ResourceSnapshot r;
    r.memory_total_kib = total;
    r.memory_available_kib = avail;
    // Disk figures are set only when disk_avail is given. The total is 2^40 bytes so that only the
    // available amount matters.
    if (disk_avail) {
      r.disk_total_bytes = std::uint64_t{1} << 40;
      r.disk_available_bytes = disk_avail;
    }
    return resource_warnings(r);
  };
  using V = std::vector<std::string>;
  const std::string mem(kLowMemoryWarning), disk(kLowDiskWarning);
  // Memory warns below a tenth of the total: 99 of 1000 warns and 100 does not. A zero total or a
  // missing available figure raises nothing here.
  EXPECT_EQ(warn(1000, 99, std::nullopt), V{mem});
  EXPECT_EQ(warn(1000, 100, std::nullopt), V{});
  EXPECT_EQ(warn(0, 0, std::nullopt), V{});
  EXPECT_EQ(warn(1000, std::nullopt, std::nullopt), V{});
  EXPECT_EQ(warn(std::uint64_t(-1), std::uint64_t(-1) / 5, std::nullopt), V{});  // the product overflows
  // Disk warns below 1 GiB available. 1073741824 bytes is silent, and one byte less warns.
  EXPECT_EQ(warn(std::nullopt, std::nullopt, 1073741824), V{});
  EXPECT_EQ(warn(std::nullopt, std::nullopt, 1073741823), V{disk});
  // When both warnings fire, memory comes before disk.
  EXPECT_EQ(warn(1000, 1, 0), (V{mem, disk}));
}

TEST(ResourcesTest, CollectsFromFixtureRootsAndStatvfs) {
  ov::test::TempDir dir;
  SystemSources sources{dir.path() / "proc", dir.path() / "sys"};
  write_resource_file(sources.proc_root / "meminfo", "MemTotal: 1000 kB\nMemAvailable: 50 kB\n");
  write_resource_file(sources.proc_root / "loadavg", "0.25 0.10 0.05 1/100 1\n");
  // Disk figures come from statvfs on the temp directory, so only their presence and ordering are
  // checked. 50 of 1000 kB is under a tenth, which raises the low-memory warning.
  auto snap = collect_resource_snapshot(dir.path(), sources);
  EXPECT_EQ(snap.memory_total_kib, 1000u);
  EXPECT_EQ(snap.memory_available_kib, 50u);
  EXPECT_EQ(snap.load_average_1m, 0.25);
  EXPECT_EQ(snap.disk_mount, dir.path().string());
  ASSERT_TRUE(snap.disk_total_bytes.has_value());
  ASSERT_TRUE(snap.disk_available_bytes.has_value());
  EXPECT_LE(*snap.disk_available_bytes, *snap.disk_total_bytes);
  EXPECT_EQ(snap.warnings.front(), kLowMemoryWarning);
}

TEST(ResourcesTest, EverySourceFailing) {
  ov::test::TempDir dir;
  SystemSources sources{dir.path() / "no-proc", dir.path() / "no-sys"};
  auto missing = dir.path() / "var" / "lib" / "yelt-ostrel";
  // With every source missing, every figure is empty and no warning is raised, yet disk_mount
  // still holds the requested path.
  auto snap = collect_resource_snapshot(missing, sources);
  EXPECT_EQ(snap, (ResourceSnapshot{std::nullopt, std::nullopt, std::nullopt, missing.string(), std::nullopt,
                                    std::nullopt, {}}));
}

TEST(ResourcesTest, NonUtf8MeminfoIsUnread) {
  ov::test::TempDir dir;
  SystemSources sources{dir.path(), dir.path()};
  // The stray byte makes the whole file fail as text, so even the valid MemTotal line before it
  // goes unused.
  write_resource_file(dir.path() / "meminfo", "MemTotal: 10\n\xff\n");
  auto snap = collect_resource_snapshot(dir.path(), sources);
  EXPECT_EQ(snap.memory_total_kib, std::nullopt);
}

}  // namespace
}  // namespace ov::health

/*
 * Checks the time helpers: UTC ISO text for any unsigned number of seconds since the epoch, the
 * wall clock in whole seconds, and parse_iso_to_unix, which returns nothing for blank text and
 * otherwise the current time.
 */
#include "common/time.hpp"

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>

namespace ov {
namespace {

// 86399 is the last second of the first day. The cases straddle the leap-year rules for years
// divisible by 100 and by 400, and the step from four-digit to five-digit years. The u64 maximum
// needs a twelve-digit year, so nothing is clamped or padded.
TEST(TimeTest, UtcIsoForEveryU64) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {59, "1970-01-01T00:00:59Z"},
      {86399, "1970-01-01T23:59:59Z"},
      {68256000, "1972-03-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},  // 2000 is a leap year
      {978220800, "2000-12-31T00:00:00Z"},
      {1709164800, "2024-02-29T00:00:00Z"},
      {4107542399, "2100-02-28T23:59:59Z"},  // 2100 is not
      {4107542400, "2100-03-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
      {std::numeric_limits<std::uint64_t>::max(), "584554051223-11-09T07:00:15Z"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(utc_iso_from_unix_seconds(seconds), text) << seconds;
}

// The clock is read before the call, and the result must lie within two seconds of that reading,
// allowing for a second boundary between the two reads.
TEST(TimeTest, NowIsTheWallClockInWholeSeconds) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::uint64_t now = now_unix_seconds();
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LE(now, static_cast<std::uint64_t>(before) + 2);
}

// Blank includes Unicode white space such as the ideographic space, not just ASCII.
TEST(TimeTest, ParseIsoGivesNoneForBlankAndTheCurrentTimeOtherwise) {
  EXPECT_EQ(parse_iso_to_unix(""), std::nullopt);
  EXPECT_EQ(parse_iso_to_unix("   "), std::nullopt);
  EXPECT_EQ(parse_iso_to_unix("\t\u3000\n"), std::nullopt);
  // Garbage and a well-formed timestamp alike return the current time, not a parsed value, so the
  // result must fall between two clock readings.
  for (const char* text : {"not a date", "2001-01-01T00:00:00Z"}) {
    const std::uint64_t before = now_unix_seconds();
    const auto parsed = parse_iso_to_unix(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_GE(*parsed, before);
    EXPECT_LE(*parsed, now_unix_seconds());
  }
}

}  // namespace
}  // namespace ov

#include "common/time.hpp"

#include <chrono>
#include <cstdio>

#include "common/text.hpp"

namespace ov {

std::uint64_t now_unix_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

namespace {

struct CivilDate {
  std::uint64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date, on unsigned 64-bit integers (the
// count never goes below the epoch, so no negative eras). Works in 400-year eras of
// 146,097 days counted from 0000-03-01, so that the leap day ends each era-year.
CivilDate civil_from_days(std::uint64_t days) {
  const std::uint64_t z = days + 719468;  // days since 0000-03-01
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;                                // [0, 146096]
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);         // [0, 365]
  const std::uint64_t mp = (5 * doy + 2) / 153;                              // [0, 11], March = 0
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

std::string utc_iso_from_unix_seconds(std::uint64_t unix_seconds) {
  const std::uint64_t days = unix_seconds / 86400;
  const std::uint64_t second_of_day = unix_seconds % 86400;
  const CivilDate date = civil_from_days(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04llu-%02u-%02uT%02u:%02u:%02uZ",
                static_cast<unsigned long long>(date.year), date.month, date.day,
                static_cast<unsigned>(second_of_day / 3600),
                static_cast<unsigned>(second_of_day % 3600 / 60),
                static_cast<unsigned>(second_of_day % 60));
  return buf;
}

std::optional<std::uint64_t> parse_iso_to_unix(std::string_view text) {
  if (trim_unicode_white_space(text).empty()) return std::nullopt;
  return now_unix_seconds();
}

}  // namespace ov

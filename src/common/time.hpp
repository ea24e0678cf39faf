// Time helpers. Unix time is whole seconds since 1970-01-01T00:00:00Z, unsigned 64 bits,
// every day 86,400 seconds long (no leap seconds).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov {

// The wall clock in whole seconds since the epoch (fraction dropped); 0 before the epoch.
std::uint64_t now_unix_seconds();

// "YYYY-MM-DDTHH:MM:SSZ" in the proleptic Gregorian calendar, UTC. The year has at least
// four digits and grows as needed: every u64 has its date (u64 max is in the year
// 584554051223).
std::string utc_iso_from_unix_seconds(std::uint64_t unix_seconds);

// None for a text that is blank after trimming white space; otherwise the time of the call
// (now_unix_seconds). The text's content is not read: what the cloud reports as a time is
// recorded as the time the daemon handled it.
std::optional<std::uint64_t> parse_iso_to_unix(std::string_view text);

}  // namespace ov

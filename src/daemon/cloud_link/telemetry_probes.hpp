// The pure pieces of the telemetry record: percentages, temperature, uptime text and the
// parser of the `gpioinfo` listing. Each takes what was read and gives the field's value,
// with the field's default for anything missing or malformed; none of them fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/cloud_messages/network_gpio.hpp"

namespace ov::cloud_link {

// Load as a percentage of the processors: load / processors * 100, rounded half away from
// zero, clamped to 0..100; 0 without a load (or for a result that is not a number).
std::int32_t load_percent(std::optional<double> load_average_1m, std::uint64_t processors);

// (total - available, not below 0) / total * 100, rounded, at most 100; 0 unless both are
// known and total is not 0.
std::int32_t used_percent(std::optional<std::uint64_t> total, std::optional<std::uint64_t> available);

// Whole degrees from a thermal-zone reading: values above 1000 are millidegrees (divided by
// 1000 and rounded); the result is clamped to 0..150; 0 when there is no readable integer.
std::int32_t temperature_from_reading(std::optional<std::string_view> reading);

// "{}m", "{}h {}m" or "{}d {}h" from the text of /proc/uptime; none when it does not parse.
std::optional<std::string> uptime_text_from(std::string_view proc_uptime);

// One pin line of the listing, read under the current chip; none for any other line.
std::optional<cloud_messages::DeviceGpioPinState> parse_gpioinfo_pin_line(std::string_view chip,
                                                                           std::string_view line);
// Every pin of a whole listing, in listing order; chip headers open a chip, lines before
// the first header give nothing.
std::vector<cloud_messages::DeviceGpioPinState> parse_gpioinfo_listing(std::string_view listing);

}  // namespace ov::cloud_link

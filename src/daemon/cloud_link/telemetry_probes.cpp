#include "daemon/cloud_link/telemetry_probes.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/text.hpp"

namespace ov::cloud_link {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) { return trim_unicode_white_space(s); }
std::string_view trim_start(std::string_view s) { return trim_start_unicode_white_space(s); }

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A decimal integer with an optional leading sign ("+" always, "-" for signed types), and
// nothing else.
template <class Int>
std::optional<Int> parse_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || (std::is_signed_v<Int> && s.front() == '-'))) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::string digits = negative ? "-" + std::string(s) : std::string(s);
  Int value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::int32_t rounded_percent(double value) {
  if (std::isnan(value)) return 0;
  double r = std::round(value);
  if (r > 100.0) r = 100.0;
  if (r < 0.0) r = 0.0;
  return static_cast<std::int32_t>(r);
}

}  // namespace

std::int32_t load_percent(std::optional<double> load_average_1m, std::uint64_t processors) {
  if (!load_average_1m) return 0;
  double cpus = processors == 0 ? 1.0 : static_cast<double>(processors);
  return rounded_percent(*load_average_1m / cpus * 100.0);
}

std::int32_t used_percent(std::optional<std::uint64_t> total, std::optional<std::uint64_t> available) {
  if (!total || !available || *total == 0) return 0;
  std::uint64_t used = *available > *total ? 0 : *total - *available;
  return rounded_percent(static_cast<double>(used) / static_cast<double>(*total) * 100.0);
}

std::int32_t temperature_from_reading(std::optional<std::string_view> reading) {
  if (!reading) return 0;
  auto value = parse_decimal<std::int64_t>(trim(*reading));
  if (!value) return 0;
  std::int64_t degrees = *value;
  if (degrees > 1000) degrees = degrees / 1000 + (degrees % 1000 >= 500 ? 1 : 0);
  if (degrees < 0) degrees = 0;
  if (degrees > 150) degrees = 150;
  return static_cast<std::int32_t>(degrees);
}

std::optional<std::string> uptime_text_from(std::string_view proc_uptime) {
  std::string_view rest = trim_start(proc_uptime);
  std::size_t word_end = 0;
  while (word_end < rest.size() && !is_space(rest[word_end])) ++word_end;
  std::string_view word = rest.substr(0, word_end);
  std::string_view whole = word.substr(0, word.find('.'));
  auto seconds = parse_decimal<std::uint64_t>(whole);
  if (!seconds) return std::nullopt;
  std::uint64_t minutes = *seconds / 60;
  if (minutes < 1) minutes = 1;
  std::uint64_t hours = minutes / 60;
  std::uint64_t days = minutes / 1440;
  if (*seconds >= 86400) return std::to_string(days) + "d " + std::to_string(hours % 24) + "h";
  if (*seconds >= 3600) return std::to_string(hours) + "h " + std::to_string(minutes % 60) + "m";
  return std::to_string(minutes) + "m";
}

std::optional<cloud_messages::DeviceGpioPinState> parse_gpioinfo_pin_line(std::string_view chip,
                                                                           std::string_view line) {
  line = trim(line);
  if (!starts_with(line, "line")) return std::nullopt;
  std::string_view rest = trim_start(line.substr(4));
  std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto number = parse_decimal<std::int32_t>(trim(rest.substr(0, colon)));
  if (!number) return std::nullopt;

  std::string_view after = trim_start(rest.substr(colon + 1));
  if (after.empty() || after.front() != '"') return std::nullopt;
  std::size_t close = after.find('"', 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view name = after.substr(1, close - 1);
  if (name == "-") return std::nullopt;

  std::string_view tail = trim_start(after.substr(close + 1));
  std::string direction;
  std::string_view flags;
  if (starts_with(tail, "input")) {
    direction = "input";
    flags = tail.substr(5);
  } else if (tail.size() > 5 && starts_with(tail, "output")) {
    direction = "output";
    flags = tail.substr(6);
  } else {
    return std::nullopt;
  }

  std::optional<std::string> consumer;
  constexpr std::string_view kMark = "consumer=\"";
  if (std::size_t at = flags.find(kMark); at != std::string_view::npos) {
    std::string_view value = flags.substr(at + kMark.size());
    if (std::size_t end = value.find('"'); end != std::string_view::npos) consumer = std::string(value.substr(0, end));
  }

  cloud_messages::DeviceGpioPinState pin;
  pin.chip = std::string(chip);
  pin.line = *number;
  pin.name = std::string(name);
  pin.direction = std::move(direction);
  pin.active_low = flags.find("active-low") != std::string_view::npos;
  pin.consumer = std::move(consumer);
  return pin;
}

std::vector<cloud_messages::DeviceGpioPinState> parse_gpioinfo_listing(std::string_view listing) {
  std::vector<cloud_messages::DeviceGpioPinState> pins;
  std::optional<std::string> chip;
  std::size_t start = 0;
  while (start <= listing.size()) {
    std::size_t end = listing.find('\n', start);
    std::string_view raw = listing.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view line = trim(raw);
    if (!line.empty()) {
      if (std::size_t dash = line.find(" - "); dash != std::string_view::npos) {
        if (dash >= 8 && starts_with(line, "gpiochip")) chip = std::string(line.substr(0, dash));
      } else if (chip) {
        if (auto pin = parse_gpioinfo_pin_line(*chip, line)) pins.push_back(std::move(*pin));
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pins;
}

}  // namespace ov::cloud_link

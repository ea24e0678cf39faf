/*
 * Checks the pure helpers behind device telemetry: load and memory figures become whole
 * percentages, a thermal reading becomes degrees, the uptime file's text becomes a short duration,
 * and a GPIO listing becomes pin records. Each test passes literal inputs straight to one helper
 * and compares the result, so no files or processes are involved. The listing tests show a
 * two-level parse: parse_gpioinfo_listing tracks the current chip header and hands each following
 * line to parse_gpioinfo_pin_line, keeping only lines that parse.
 */
#include "daemon/cloud_link/telemetry_probes.hpp"

#include <gtest/gtest.h>

namespace ov::cloud_link {
namespace {

// Load percentage is load divided by processor count, times 100, clamped to 0..100 and rounded
// half away from zero. For example, 1.0 over 4 processors gives 25, and 9.0 over 4 gives 225,
// which clamps to 100. A missing, negative or NaN load gives 0.
TEST(TelemetryProbesTest, Percentages) {
  struct Case {
    std::optional<double> load;
    std::uint64_t cpus;
    std::int32_t want;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, 4, 0},
                                         {1.0, 4, 25},
                                         {9.0, 4, 100},
                                         {3.0, 2, 100},
                                         {0.125, 1, 13},  // 12.5 rounds away from zero
                                         {0.5, 0, 50},    // unknown processor count counts as 1
                                         {-1.0, 1, 0},
                                         {std::numeric_limits<double>::quiet_NaN(), 1, 0}}) {
    // A missing load is printed as -99 in the failure message so that case can be told apart from
    // the others.
    EXPECT_EQ(load_percent(c.load, c.cpus), c.want) << (c.load ? *c.load : -99) << " / " << c.cpus;
  }

  using U = std::optional<std::uint64_t>;
  // Used percentage is (total - available) / total times 100: 250 free of 1000 gives 75, and 1
  // free of 200 gives 99.5, which rounds to 100. A missing value, a zero total, or available at or
  // above total gives 0.
  struct Used {
    U total, available;
    std::int32_t want;
  };
  for (const Used& c : std::vector<Used>{{U(1000), std::nullopt, 0},
                                         {std::nullopt, U(10), 0},
                                         {U(0), U(0), 0},
                                         {U(1000), U(250), 75},
                                         {U(1000), U(2000), 0},   // available above total
                                         {U(200), U(1), 100},     // 99.5 rounds up
                                         {U(1000), U(1000), 0}}) {
    EXPECT_EQ(used_percent(c.total, c.available), c.want);
  }
}

// 1500 is read as millidegrees and gives 1.5, rounded to 2, while 1000 is read as degrees and
// clamped to 150, so the millidegree cut lies between those two values. Results are clamped to
// 0..150, so 200000 and the int64 maximum both give 150, and negatives give 0. A trailing newline
// and a leading plus sign are accepted; a decimal point, letters or empty text give 0.
TEST(TelemetryProbesTest, TemperatureReadings) {
  struct Case {
    std::optional<std::string> text;
    std::int32_t want;
  };
  for (const Case& c : std::vector<Case>{{"45000", 45},
                                         {"48300\n", 48},
                                         {"1500", 2},
                                         {"1000", 150},
                                         {"38", 38},
                                         {"55", 55},
                                         {"+60", 60},
                                         {"-5", 0},
                                         {"-5000", 0},
                                         {"200000", 150},
                                         {"abc", 0},
                                         {"48.3", 0},
                                         {"", 0},
                                         {"9223372036854775807", 150},
                                         {std::nullopt, 0}}) {
    // An absent text is passed as an empty optional view, which is the case of a file that could
    // not be read.
    std::optional<std::string_view> view;
    if (c.text) view = *c.text;
    EXPECT_EQ(temperature_from_reading(view), c.want) << (c.text ? *c.text : "<unreadable>");
  }
}

// Only the first field (seconds) is used. Under an hour the result is whole minutes, floored, with
// a minimum of 1m. Under a day it is hours and minutes. From a day on it is days and hours, with
// minutes dropped, so 90061 s (1 d 1 h 1 m 1 s) gives "1d 1h". A leading dot, a minus sign,
// letters or empty text give no result.
TEST(TelemetryProbesTest, UptimeTexts) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{{"0.00 0.00", "1m"},
                                         {"30.5 1", "1m"},
                                         {"59.20 12.00", "1m"},
                                         {"3599.99 0", "59m"},
                                         {"3600 0", "1h 0m"},
                                         {"3700.1 9", "1h 1m"},
                                         {"86399 0", "23h 59m"},
                                         {"86400 0", "1d 0h"},
                                         {"90000.00 1", "1d 1h"},
                                         {"90061 0", "1d 1h"},
                                         {"172800 0", "2d 0h"},
                                         {"+120 0", "2m"},
                                         {".5 0", std::nullopt},
                                         {"-3 0", std::nullopt},
                                         {"abc", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(uptime_text_from(c.text), c.want) << c.text;
  }
}

// Pin lines count only after a "gpiochipN - ... lines:" header. The first header ends in CR LF and
// still counts, so a trailing carriage return is tolerated.
TEST(TelemetryProbesTest, GpioListingTakesPinsUnderChipHeaders) {
  const std::string listing =
      "line   1:  \"ORPHAN\" input\n"  // before any chip: skipped
      "gpiochip0 - 54 lines:\r\n"
      "\tline   0:     \"ID_SDA\"   input  active-high \n"
      "\tline   2:     \"ID_SCL\"   unused   input\n"  // a word before the direction: skipped
      "\tline   3:  \"GPIO3\" output active-low consumer=\"led\"\n"
      "\tline   4:  \"-\" input\n"
      "\tline   5:  GPIO5 input\n"
      "\tline   6:  \"GPIO6\" bidirectional\n"
      "\tline  +7:  \"\" input consumer=\"unterminated\n"
      "\tline -8:  \"NEG\" input consumer=\"\"\n"
      "not a chip - header\n"
      "gpio - short\n"
      "gpiochip1 - 2 lines:\n"
      "\tline 2147483648: \"BIG\" input\n"
      "\tline 1: \"OUT\" output\n";
  auto pins = parse_gpioinfo_listing(listing);
  ASSERT_EQ(pins.size(), 5u);

  EXPECT_EQ(pins[0].chip, "gpiochip0");
  EXPECT_EQ(pins[0].line, 0);
  EXPECT_EQ(pins[0].name, "ID_SDA");
  EXPECT_EQ(pins[0].direction, "input");
  // An "active-high" word leaves active_low false, and a missing consumer= gives an empty
  // optional.
  EXPECT_FALSE(pins[0].active_low);
  EXPECT_EQ(pins[0].consumer, std::nullopt);

  EXPECT_EQ(pins[1].line, 3);
  EXPECT_EQ(pins[1].name, "GPIO3");
  EXPECT_EQ(pins[1].direction, "output");
  EXPECT_TRUE(pins[1].active_low);
  EXPECT_EQ(pins[1].consumer, "led");

  // "+7" reads as 7, and an empty quoted name is kept as empty text, unlike the "-" name, which
  // drops the pin.
  EXPECT_EQ(pins[2].line, 7);
  EXPECT_EQ(pins[2].name, "");
  EXPECT_EQ(pins[2].consumer, std::nullopt);  // no closing quote

  EXPECT_EQ(pins[3].line, -8);
  EXPECT_EQ(pins[3].consumer, "");  // an empty quoted consumer is present

  EXPECT_EQ(pins[4].chip, "gpiochip1");
  EXPECT_EQ(pins[4].name, "OUT");
}

// A pin line needs the word line, a number followed by a colon, and a name closed by a second
// quote. The direction is then matched by its leading bytes, which is why "outputs" passes.
TEST(TelemetryProbesTest, GpioPinLineRules) {
  // "output" needs more than five bytes after the name; "input" alone is enough.
  EXPECT_TRUE(parse_gpioinfo_pin_line("gpiochip0", "line 1: \"A\" input"));
  EXPECT_FALSE(parse_gpioinfo_pin_line("gpiochip0", "line 1: \"A\" outpu"));
  EXPECT_TRUE(parse_gpioinfo_pin_line("gpiochip0", "line 1: \"A\" outputs"));
  EXPECT_FALSE(parse_gpioinfo_pin_line("gpiochip0", "line 1 \"A\" input"));   // no colon
  EXPECT_FALSE(parse_gpioinfo_pin_line("gpiochip0", "line x: \"A\" input"));  // not a number
  EXPECT_FALSE(parse_gpioinfo_pin_line("gpiochip0", "line 1: \"A input"));    // one quote
  EXPECT_FALSE(parse_gpioinfo_pin_line("gpiochip0", "pin 1: \"A\" input"));
}

// Text without any chip header, including empty text, yields an empty list rather than an error.
TEST(TelemetryProbesTest, GpioListingWithoutPins) {
  EXPECT_TRUE(parse_gpioinfo_listing("ok").empty());
  EXPECT_TRUE(parse_gpioinfo_listing("").empty());
}

}  // namespace
}  // namespace ov::cloud_link

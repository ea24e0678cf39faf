/*
 * Checks that the logger escapes control characters, C1 controls, line and paragraph separators
 * and invalid UTF-8 in both messages and field values, so that every event stays on one line.
 * LogLines swaps the logger's writer for one that appends to a vector, and clears it again on
 * destruction. after_target drops everything up to the target, so cases compare only the message
 * and fields. One test goes through the default writer to standard output instead, checking that a
 * line feed in the message yields a single output line.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ov::log {
namespace {

// The installed writer captures `this`, so a LogLines must stay alive, and in place, for as long
// as lines are being captured.
class LogLines {
 public:
  LogLines() {
    set_writer([this](std::string_view line) { lines_.emplace_back(line); });
  }
  // Passing an empty writer on destruction keeps later tests from writing into a destroyed vector.
  ~LogLines() { set_writer({}); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// The part of a line after the timestamp, level and target.
std::string after_target(const std::string& line) {
  // If the marker is missing, the whole line is returned, so a failing comparison shows everything
  // that was written.
  const std::string marker = "ov_daemon: ";
  auto at = line.find(marker);
  return at == std::string::npos ? line : line.substr(at + marker.size());
}

TEST(Log, ControlCharactersInMessagesAndValuesAreEscaped) {
  struct Case {
    std::string name;
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {"line feeds", "a\nb\r\nc", "a\\nb\\r\\nc"},
      {"tab", "a\tb", "a\\tb"},
      {"escape sequence", "\x1b[31mred", "\\u{1b}[31mred"},
      {"NUL", std::string("a\0b", 3), "a\\u{00}b"},
      {"DEL", "a\x7f", "a\\u{7f}"},
      {"C1 NEL", "a\xc2\x85", "a\\u{85}"},
      {"C1 end", "\xc2\x9f", "\\u{9f}"},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u{2028}b\\u{2029}"},
      {"invalid UTF-8", "a\xff" "b\xe2\x80", "a\xef\xbf\xbd" "b\xef\xbf\xbd"},
      {"plain text unchanged", "plain \"text\" \\ \xc3\xa9\xe2\x82\xac", "plain \"text\" \\ \xc3\xa9\xe2\x82\xac"},
      {"empty", "", ""},
  };
  // The info filter lets both the warn and the info events through, which is why exactly two lines
  // are expected per case.
  set_filter("info");
  for (const auto& c : cases) {
    // A fresh capture per case keeps one case's lines from counting toward the next.
    LogLines captured;
    warn("m", {field("detail", c.value)});
    info(c.value);
    ASSERT_EQ(captured.lines().size(), 2u) << c.name;
    EXPECT_EQ(after_target(captured.lines()[0]), "m detail=" + c.written) << c.name;
    EXPECT_EQ(after_target(captured.lines()[1]), c.written) << c.name;
  }
}

// Here the real writer runs and standard output is captured. The message embeds a line feed
// followed by text shaped like another log line.
TEST(Log, AnEventWithALineFeedIsOneLineOnStandardOutput) {
  set_filter("info");
  testing::internal::CaptureStdout();
  info("restarted\n2026-12-12T00:00:00.000000Z  INFO ov_daemon: forged", {field("unit", "a\nb")});
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(out.empty());
  // If the first line feed is the last byte, the only newline is the line terminator, so the
  // embedded one must have been escaped.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  EXPECT_NE(out.find("restarted\\n2026"), std::string::npos) << out;
}

}  // namespace
}  // namespace ov::log

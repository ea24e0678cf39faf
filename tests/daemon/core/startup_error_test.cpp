/*
 * Checks the exact text format_startup_error prints for each kind of StartupError: an "Error:"
 * line, then, when there is a cause chain, a blank line, "Caused by:" and the causes indented by
 * four spaces. A single cause has no index. Two or more causes are numbered outermost first, and
 * each nested DaemonError, DeviceError or JsonError layer adds its own entry.
 */
#include "daemon/core/startup_error.hpp"

#include <gtest/gtest.h>

namespace ov {
namespace {

TEST(StartupErrorTest, Layouts) {
  struct Case {
    StartupError error;
    std::string text;
  };
  // The eleven causes push the index to two digits, and indices are right-aligned: "    9: k" but
  // "   10: l". Continuation lines such as "b" sit under the text after the index, not under the
  // index.
  const Case cases[] = {
      {StartupError::bare("missing --service-update-handoff-unit"), "Error: missing --service-update-handoff-unit\n"},
      {StartupError::with_context("failed to complete delayed service-update handoff",
                                  DaemonError::message("unit did not restart")),
       "Error: failed to complete delayed service-update handoff\n\nCaused by:\n    unit did not restart\n"},
      {StartupError::with_context("ctx", DaemonError::message("first line\nsecond line")),
       "Error: ctx\n\nCaused by:\n    first line\n    second line\n"},
      {StartupError::with_context("failed to complete delayed runtime-cleanup handoff",
                                  DaemonError(IoError::from_errno(13))),
       "Error: failed to complete delayed runtime-cleanup handoff\n\nCaused by:\n"
       "    0: I/O error: Permission denied (os error 13)\n"
       "    1: Permission denied (os error 13)\n"},
      {StartupError{"ctx", {"a\nb", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}},
       "Error: ctx\n\nCaused by:\n    0: a\n       b\n    1: c\n    2: d\n    3: e\n    4: f\n    5: g\n"
       "    6: h\n    7: i\n    8: j\n    9: k\n   10: l\n"},
      {StartupError::with_context("failed to record runtime health snapshot",
                                  DaemonError(DeviceError(json::JsonError{"expected value", 1, 1}))),
       "Error: failed to record runtime health snapshot\n\nCaused by:\n"
       "    0: device state error: JSON error: expected value at line 1 column 1\n"
       "    1: JSON error: expected value at line 1 column 1\n"
       "    2: expected value at line 1 column 1\n"},
  };
  // Exact equality, so the trailing newline and every space of indentation are part of what is
  // checked.
  for (const auto& c : cases) EXPECT_EQ(format_startup_error(c.error), c.text);
}

}  // namespace
}  // namespace ov

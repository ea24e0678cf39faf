// The structured logger: one line per event on standard output, flushed per event.
//
//   2026-12-12T15:00:00.123456Z  WARN ov_daemon: failed to sync daemon runtime state to yelt Cloud error=Message("...")
//
// Fields are written name=value in the order given; text fields in their plain display
// form. One event is always one line: in the message and in every field value, line feed,
// carriage return and tab are written as \n, \r and \t, every other C0 control, DEL and
// every C1 control (U+0080..U+009F) as \u{XX} (two lower-case hex digits), U+2028 and
// U+2029 as \u{2028} and \u{2029}, and invalid UTF-8 as U+FFFD; every other character is
// written as it is. Field names are fixed in the code and written as they are. The level filter comes from OV_DAEMON_LOG (directives such as
// "info,ov_daemon=debug"); unset or unparsable means "info".
#pragma once

#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kDaemonTarget = "ov_daemon";

struct Field {
  std::string name;
  std::string value;
};

inline Field field(std::string_view name, std::string_view text) {
  return Field{std::string(name), std::string(text)};
}
inline Field field(std::string_view name, const char* text) {
  return Field{std::string(name), std::string(text)};
}
inline Field field(std::string_view name, const std::string& text) {
  return Field{std::string(name), text};
}
inline Field field(std::string_view name, bool b) {
  return Field{std::string(name), b ? "true" : "false"};
}
template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
Field field(std::string_view name, I n) {
  return Field{std::string(name), std::to_string(n)};
}
Field field(std::string_view name, double d);

// Installs the filter from OV_DAEMON_LOG. Safe to call more than once.
void init_logging();
// Replaces the filter; returns false (and sets "info") when the directives do not parse.
bool set_filter(std::string_view directives);
bool enabled(Level level, std::string_view target);

void emit(Level level, std::string_view target, std::string_view message,
          const std::vector<Field>& fields = {});

// Routes formatted lines elsewhere (tests); an empty function restores standard output.
void set_writer(std::function<void(std::string_view line)> writer);

inline void error(std::string_view m, const std::vector<Field>& f = {}) { emit(Level::Error, kDaemonTarget, m, f); }
inline void warn(std::string_view m, const std::vector<Field>& f = {}) { emit(Level::Warn, kDaemonTarget, m, f); }
inline void info(std::string_view m, const std::vector<Field>& f = {}) { emit(Level::Info, kDaemonTarget, m, f); }
inline void debug(std::string_view m, const std::vector<Field>& f = {}) { emit(Level::Debug, kDaemonTarget, m, f); }
inline void trace(std::string_view m, const std::vector<Field>& f = {}) { emit(Level::Trace, kDaemonTarget, m, f); }

}  // namespace ov::log

/*
 * Formats and filters log events. A process-wide State, created on first use, holds the parsed
 * level directives and an optional line writer under one mutex. set_filter and init_logging
 * replace the directives. emit first asks enabled whether the event passes. It then builds the
 * whole line without the lock: UTC timestamp, padded level, target, escaped message and fields. It
 * takes the lock again only to hand the finished line to the writer or to standard output.
 */
#include "common/log.hpp"

#include "common/text.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/time.h>

namespace ov::log {
namespace {

// One filter rule. level uses the numbering of Level, and 0 silences the matching targets.
struct Directive {
  std::string target;  // empty: the default level
  int level;           // 0 = off
};

// Starts with a single default directive at Info, so events at Info and above pass before any
// filter is set. mu guards both directives and writer.
struct State {
  std::mutex mu;
  std::vector<Directive> directives{{"", static_cast<int>(Level::Info)}};
  std::function<void(std::string_view)> writer;
};

State& state() {
  static State s;
  return s;
}

// Case-insensitive. The numbers match the Level enumerators, so an event passes when its level
// value is at most the directive's.
std::optional<int> parse_level(std::string_view s) {
  std::string l;
  for (char c : s) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "off") return 0;
  if (l == "error") return 1;
  if (l == "warn") return 2;
  if (l == "info") return 3;
  if (l == "debug") return 4;
  if (l == "trace") return 5;
  return std::nullopt;
}

std::string_view trim(std::string_view s) { return trim_unicode_white_space(s); }

// Splits on commas, trims each item and skips empty ones. For example, "warn, net" gives
// [{"",2},{"net",5}]. Any bad item fails the whole text, and so does a text with no items.
std::optional<std::vector<Directive>> parse_directives(std::string_view text) {
  std::vector<Directive> out;
  bool has_default = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view item = trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!item.empty()) {
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto lvl = parse_level(item);
        if (lvl) {
          out.push_back({"", *lvl});
          has_default = true;
        } else {
          // A bare target enables everything for it.
          for (char c : item) {
            // A bare word that is not a level name must look like a target path such as
            // ov_daemon::net; any other character rejects the whole filter.
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return std::nullopt;
          }
          out.push_back({std::string(item), 5});
        }
      } else {
        auto target = trim(item.substr(0, eq));
        auto lvl = parse_level(trim(item.substr(eq + 1)));
        if (target.empty() || !lvl) return std::nullopt;
        out.push_back({std::string(target), *lvl});
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (out.empty()) return std::nullopt;
  // Without a bare level the default becomes Error, not Info. So "ov_daemon=debug" lets every
  // other target log errors only.
  if (!has_default) out.insert(out.begin(), Directive{"", 1});
  return out;
}

// Every name is five characters wide, so the target columns line up.
const char* level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

// UTC time with six-digit microseconds and a trailing Z.
std::string timestamp() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  time_t secs = tv.tv_sec;
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long>(tv.tv_usec));
  return buf;
}

// Fast path: bytes 0x20..0x7E need no escaping, so such text is appended in one piece.
bool is_plain_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// Appends `text` so that it cannot break the line or reach a terminal as a control.
void append_escaped(std::string& line, std::string_view text) {
  if (is_plain_ascii(text)) {
    line += text;
    return;
  }
  while (!text.empty()) {
    const Utf8Step step = decode_utf8_step(text);
    const char32_t c = step.code_point;
    if (!step.valid) {
      line += "\xEF\xBF\xBD";  // U+FFFD
    } else if (c == U'\n') {
      line += "\\n";
    } else if (c == U'\r') {
      line += "\\r";
    } else if (c == U'\t') {
      line += "\\t";
    } else if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%02x}", static_cast<unsigned>(c));
      line += buf;
    } else if (c == 0x2028 || c == 0x2029) {
      line += c == 0x2028 ? "\\u{2028}" : "\\u{2029}";
    } else {
      line.append(text.substr(0, step.length));
    }
    text.remove_prefix(step.length);
  }
}

// An empty directive matches every target. A named directive matches itself and its :: children,
// so "ov" matches "ov::net" but not "ovx".
bool target_matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (target == directive) return true;
  return target.size() > directive.size() && target.substr(0, directive.size()) == directive &&
         target.substr(directive.size(), 2) == "::";
}

}  // namespace

// Uses default stream formatting with six significant digits, so 0.1234567 gives "0.123457" and
// 1e20 gives "1e+20".
Field field(std::string_view name, double d) {
  std::ostringstream os;
  os << d;
  return Field{std::string(name), os.str()};
}

bool set_filter(std::string_view directives) {
  auto parsed = parse_directives(directives);
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (!parsed) {
    // An unparsable filter falls back to Info instead of keeping the previous directives.
    s.directives = {{"", static_cast<int>(Level::Info)}};
    return false;
  }
  s.directives = *parsed;
  return true;
}

// An unset variable means info. An unparsable value also ends at info, through set_filter's
// fallback.
void init_logging() {
  const char* v = std::getenv("OV_DAEMON_LOG");
  if (!v) {
    set_filter("info");
    return;
  }
  set_filter(v);
}

// Example: directives [{"",3},{"ov_daemon",4}] and target ov_daemon::net. Both match and the
// longer target wins, so Debug passes and Trace does not.
bool enabled(Level level, std::string_view target) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // The most specific (longest) matching target decides.
  int best_len = -1;
  // Every list stored here holds an empty-target directive, and that directive matches any target.
  int best_level = 0;
  for (const auto& d : s.directives) {
    if (target_matches(d.target, target) && static_cast<int>(d.target.size()) > best_len) {
      best_len = static_cast<int>(d.target.size());
      best_level = d.level;
    }
  }
  return static_cast<int>(level) <= best_level;
}

void emit(Level level, std::string_view target, std::string_view message,
          const std::vector<Field>& fields) {
  if (!enabled(level, target)) return;
  // The line is formatted without the lock; enabled has already released it.
  std::string line = timestamp();
  line += ' ';
  line += level_name(level);
  line += ' ';
  line += target;
  line += ": ";
  append_escaped(line, message);
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    append_escaped(line, f.value);
  }
  auto& s = state();
  // The lock is held during the write, so lines from concurrent emit calls are not interleaved,
  // and set_writer cannot swap the writer mid-call.
  std::lock_guard lock(s.mu);
  if (s.writer) {
    s.writer(line);
    return;
  }
  // Only the standard-output path adds the line feed; a custom writer gets the line without it.
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void set_writer(std::function<void(std::string_view)> writer) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.writer = std::move(writer);
}

}  // namespace ov::log

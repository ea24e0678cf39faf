// Writer: the one JSON writer behind every record. Three styles:
//   compact  no whitespace between tokens (HTTP bodies);
//   pretty   the layout of nlohmann's dump(2): two spaces per level, ": " after a key,
//            "[]" and "{}" for empty containers, no final line feed (state files);
//   value    builds a generic Value (keys end up in ascending byte order).
// Strings are escaped as nlohmann does with ensure_ascii off: \" \\ \b \t \n \f \r, other
// bytes below 0x20 as \u00xx, everything else as its UTF-8 bytes; invalid UTF-8 is replaced
// by U+FFFD. Commas, line breaks and indentation are managed by the writer: a codec only
// emits begin/key/value/end events.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"

namespace ov::json {

class Writer {
 public:
  enum class Style : std::uint8_t { compact, pretty, value };

  // `base_indent` is the nesting level of the first value (pretty style), for a record
  // written inside a larger pretty document.
  explicit Writer(Style style, int base_indent = 0);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Style style() const { return style_; }

  void null();
  void boolean(bool b);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void string(std::string_view s);
  // A generic value; its object keys come out in ascending byte order.
  void value(const Value& v);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  // The text written (compact, pretty).
  std::string take_text();
  // The value built (value style).
  Value take_value();

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline_indent(std::size_t level);

  Style style_;
  int base_indent_;
  std::string out_;
  struct Level {
    bool object;
    bool empty;
  };
  std::vector<Level> levels_;
  bool after_key_ = false;
  struct Builder;
  std::unique_ptr<Builder> builder_;  // value style
};

// Appends `s` as a JSON string literal (quotes included) with the escaping above.
void append_json_string(std::string& out, std::string_view s);

}  // namespace ov::json

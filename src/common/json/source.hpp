// The two sources that the generic record reader (record.hpp) pulls values from:
//
//   TextSource  the stream reader: walks JSON text directly, without building a tree;
//               strings are scanned in blocks and copied once, object keys without
//               escapes are handed out as views into the text.
//   NodeSource  the buffered reader: walks a parsed Node (node.hpp).
//
// Both have the same member functions, so a codec is written once as a template over the
// source. A value is consumed by exactly one take_*/skip/begin_* call. Errors carry the
// line and column where the reader stopped (TextSource) or where the current value ended
// (NodeSource, when the node came from text).
//
// Arrays: begin_array(), then next_element() before each element (false once the array is
// closed). A reader that wants no more elements than it has read calls
// finish_array(read, expected): the text source then requires the closing bracket
// ("trailing characters" otherwise); the node source refuses remaining elements with
// "invalid length N, expected K elements in sequence", or, with
// OverlongArray::fewer_elements, "invalid length N, expected fewer elements in array".
// Objects: begin_object(), then next_key(key) before each member (false once closed); the
// key view stays valid until the next call on the source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json_error.hpp"
#include "common/json/node.hpp"
#include "common/result.hpp"

namespace ov::json {

class Value;

// What the next value is, before it is read.
enum class Peek : std::uint8_t { null, boolean, number, string, array, object };

struct Number {
  NodeKind kind = NodeKind::unsigned_int;  // unsigned_int, signed_int or floating
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// "integer `5`", "integer `-5`", "floating point `2.5`" as the reader messages describe a number.
std::string describe_number(const Number& n);

class TextSource {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}

  Result<Peek, JsonError> peek();
  Result<void, JsonError> take_null();
  Result<bool, JsonError> take_bool();
  Result<Number, JsonError> take_number();
  Result<void, JsonError> take_string(std::string& out);
  Result<void, JsonError> take_value(Value& out);
  Result<void, JsonError> take_node(Node& out);
  Result<void, JsonError> skip();

  Result<void, JsonError> begin_object();
  Result<bool, JsonError> next_key(std::string_view& key);
  Result<void, JsonError> begin_array();
  Result<bool, JsonError> next_element();
  Result<void, JsonError> finish_array(std::size_t read, std::size_t expected);

  // Consumes the next value and gives "invalid type: <what was met>, expected <expected>".
  JsonError invalid_type(std::string_view expected);
  // An error at the current position.
  JsonError error(std::string message) const;
  // After the document: only whitespace may follow ("trailing characters" otherwise).
  Result<void, JsonError> finish();

  // A saved reading position; rewind() returns to it so that a value can be read twice
  // (a tagged variant first looks for its tag, then reads the fields).
  struct Mark {
    std::size_t pos, line, line_start, depth;
    bool just_opened;
  };
  Mark mark() const { return Mark{pos_, line_, line_start_, depth_, just_opened_}; }
  void rewind(const Mark& m) {
    pos_ = m.pos;
    line_ = m.line;
    line_start_ = m.line_start;
    depth_ = m.depth;
    just_opened_ = m.just_opened;
  }

 private:
  friend struct TextSourceAccess;
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;  // offset of the first byte of the current line
  std::size_t depth_ = 0;
  bool just_opened_ = false;  // a container was opened and nothing read from it yet
  std::string scratch_;  // decoded keys that held escapes
};

// How the node source words an array holding more elements than a record has fields.
enum class OverlongArray : std::uint8_t { elements_in_sequence, fewer_elements };

class NodeSource {
 public:
  explicit NodeSource(const Node& root, OverlongArray overlong = OverlongArray::elements_in_sequence)
      : cur_(&root), overlong_(overlong) {}

  Result<Peek, JsonError> peek();
  Result<void, JsonError> take_null();
  Result<bool, JsonError> take_bool();
  Result<Number, JsonError> take_number();
  Result<void, JsonError> take_string(std::string& out);
  Result<void, JsonError> take_value(Value& out);
  Result<void, JsonError> take_node(Node& out);
  Result<void, JsonError> skip();

  Result<void, JsonError> begin_object();
  Result<bool, JsonError> next_key(std::string_view& key);
  Result<void, JsonError> begin_array();
  Result<bool, JsonError> next_element();
  Result<void, JsonError> finish_array(std::size_t read, std::size_t expected);

  JsonError invalid_type(std::string_view expected);
  JsonError error(std::string message) const;
  Result<void, JsonError> finish() { return Ok(); }

 private:
  void close_frame();

  struct Frame {
    const Node* container;
    std::size_t next;  // index of the next member or element
  };
  const Node* cur_;
  const Node* last_ = nullptr;  // the container just closed, for positions
  std::vector<Frame> stack_;
  OverlongArray overlong_;
};

}  // namespace ov::json

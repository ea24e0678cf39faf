// The parsed form of a JSON text, as the strict reader produces it.
//
// A Node keeps what the generic JSON value of nlohmann-json loses: object members stay in
// the order of the text, duplicates included, and each value remembers the line and column
// where it ended in the text (0 for a node that was not parsed from text). Numbers are
// classified as the record readers need: a non-negative integer that fits 64 bits is
// `unsigned_int`, a negative one that fits is `signed_int`, anything else (fraction,
// exponent, out of range) is `floating`.
//
// parse() accepts exactly one JSON value followed only by spaces, tabs, line feeds and
// carriage returns; it refuses invalid UTF-8, control characters inside strings, lone
// surrogate escapes and nesting of arrays and objects deeper than 127 ("recursion limit
// exceeded"). Every error carries the line and column where the reader stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json_error.hpp"
#include "common/result.hpp"

namespace ov::json {

// Nesting limit of arrays and objects: 127 levels read, the 128th is refused.
inline constexpr std::size_t kMaxDepth = 127;

enum class NodeKind : std::uint8_t { null, boolean, unsigned_int, signed_int, floating, string, array, object };

struct Member;

struct Node {
  NodeKind kind = NodeKind::null;
  bool boolean = false;
  std::uint64_t u = 0;   // kind unsigned_int
  std::int64_t i = 0;    // kind signed_int
  double f = 0;          // kind floating
  std::string str;       // kind string
  std::vector<Node> items;       // kind array
  std::vector<Member> members;   // kind object: in text order, duplicates kept
  // Where the value ended in the text (the last byte of the value, columns count bytes
  // from 1); 0 when the node was not parsed from text.
  std::size_t line = 0;
  std::size_t column = 0;

  bool is_null() const { return kind == NodeKind::null; }
  bool is_string() const { return kind == NodeKind::string; }
  bool is_array() const { return kind == NodeKind::array; }
  bool is_object() const { return kind == NodeKind::object; }
  bool is_number() const {
    return kind == NodeKind::unsigned_int || kind == NodeKind::signed_int || kind == NodeKind::floating;
  }
  // The first member with this key, or nullptr (also for a node that is not an object).
  const Node* find(std::string_view key) const;
  // How many members carry this key.
  std::size_t count(std::string_view key) const;

  // Structural equality; positions are not compared.
  friend bool operator==(const Node& a, const Node& b);
};

struct Member {
  std::string key;
  Node value;
  friend bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }
};

// Parses one JSON document (see above).
Result<Node, JsonError> parse(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF). State files are checked with it before they are parsed.
bool is_valid_utf8(std::string_view text);

}  // namespace ov::json

/*
 * Builds the text of record-reader error messages and writes a parsed Node back out through a
 * Writer. The detail helpers each return one message shape, such as "missing field `id`" or
 * "invalid length 3, expected ...". write_node walks the tree depth first, emitting object members
 * in stored order with duplicates kept; line and column are not written.
 */
#include "common/json/record.hpp"

namespace ov::json {

namespace detail {

std::string msg_missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string msg_duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string msg_invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string msg_invalid_type(std::string_view met, std::string_view expected) {
  return "invalid type: " + std::string(met) + ", expected " + std::string(expected);
}

std::string msg_invalid_value(std::string_view met, std::string_view expected) {
  return "invalid value: " + std::string(met) + ", expected " + std::string(expected);
}

// names must hold n entries; the list reads "`a` or `b`" for two and "one of `a`, `b`, `c`" for
// three, with "nothing" for none.
std::string msg_unknown_variant(std::string_view met, const std::string_view* names, std::size_t n) {
  std::string out = "unknown variant `" + std::string(met) + "`, expected ";
  if (n == 0) return out + "nothing";
  if (n == 1) return out + "`" + std::string(names[0]) + "`";
  if (n == 2) return out + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out += "one of ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

std::string struct_label(std::string_view name) { return "struct " + std::string(name); }

// Singular only for 1: "struct Foo with 1 element", "struct Foo with 3 elements".
std::string struct_array_label(std::string_view name, std::size_t fields) {
  return "struct " + std::string(name) + " with " + std::to_string(fields) +
         (fields == 1 ? " element" : " elements");
}

}  // namespace detail

void write_node(Writer& w, const Node& n) {
  switch (n.kind) {
    case NodeKind::null: w.null(); break;
    case NodeKind::boolean: w.boolean(n.boolean); break;
    // Each number kind goes to its own writer call, so an integer does not pass through double.
    case NodeKind::unsigned_int: w.u64(n.u); break;
    case NodeKind::signed_int: w.i64(n.i); break;
    case NodeKind::floating: w.f64(n.f); break;
    case NodeKind::string: w.string(n.str); break;
    case NodeKind::array:
      w.begin_array();
      for (const auto& item : n.items) write_node(w, item);
      w.end_array();
      break;
    case NodeKind::object:
      w.begin_object();
      for (const auto& m : n.members) {
        w.key(m.key);
        write_node(w, m.value);
      }
      w.end_object();
      break;
  }
}

}  // namespace ov::json

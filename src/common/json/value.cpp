/*
 * Implements Value as a heap box around an nlohmann::json and converts between it and the parsed
 * Node. Copying duplicates the boxed value; moving swaps boxes, so a moved-from Value still has a
 * box. to_value walks a Node recursively, and to_node walks the json the other way, giving Nodes
 * without positions.
 */
#include "common/json/value.hpp"

#include <nlohmann/json.hpp>

namespace ov::json {

Value::Value() : p_(std::make_unique<nlohmann::json>()) {}
Value::Value(const nlohmann::json& j) : p_(std::make_unique<nlohmann::json>(j)) {}
Value::Value(nlohmann::json&& j) : p_(std::make_unique<nlohmann::json>(std::move(j))) {}
Value::Value(const Value& other) : p_(std::make_unique<nlohmann::json>(*other.p_)) {}
// Allocates a null box and swaps, so the source is left as a valid null Value and not an empty
// pointer.
Value::Value(Value&& other) : p_(std::make_unique<nlohmann::json>()) { p_.swap(other.p_); }
Value& Value::operator=(const Value& other) {
  if (this != &other) *p_ = *other.p_;
  return *this;
}
// Swapping gives the target's old content to the source, which stays usable.
Value& Value::operator=(Value&& other) noexcept {
  p_.swap(other.p_);
  return *this;
}
Value::~Value() = default;

bool Value::is_null() const { return p_->is_null(); }

// The replace handler writes U+FFFD for invalid UTF-8 instead of throwing.
std::string Value::dump() const { return p_->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string Value::dump_pretty() const {
  return p_->dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool operator==(const Value& a, const Value& b) { return *a.p_ == *b.p_; }

namespace {

nlohmann::json convert(const Node& n) {
  switch (n.kind) {
    case NodeKind::null: return nullptr;
    case NodeKind::boolean: return n.boolean;
    case NodeKind::unsigned_int: return n.u;
    case NodeKind::signed_int: return n.i;
    case NodeKind::floating: return n.f;
    case NodeKind::string: return n.str;
    case NodeKind::array: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& item : n.items) a.push_back(convert(item));
      return a;
    }
    case NodeKind::object: {
      nlohmann::json o = nlohmann::json::object();
      // Assigning through operator[] lets a later duplicate key overwrite an earlier one.
      for (const auto& m : n.members) o[m.key] = convert(m.value);
      return o;
    }
  }
  return nullptr;
}

}  // namespace

Value to_value(const Node& node) { return Value(convert(node)); }

Node to_node(const Value& value) { return to_node(value.get()); }

Node to_node(const nlohmann::json& j) {
  Node n;
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      n.kind = NodeKind::boolean;
      n.boolean = j.get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      n.kind = NodeKind::unsigned_int;
      n.u = j.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      auto v = j.get<std::int64_t>();
      // A non-negative signed value becomes unsigned_int, the kind the text reader gives to
      // non-negative integers.
      if (v >= 0) {
        n.kind = NodeKind::unsigned_int;
        n.u = static_cast<std::uint64_t>(v);
      } else {
        n.kind = NodeKind::signed_int;
        n.i = v;
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      n.kind = NodeKind::floating;
      n.f = j.get<double>();
      break;
    case nlohmann::json::value_t::string:
      n.kind = NodeKind::string;
      n.str = j.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::array:
      n.kind = NodeKind::array;
      n.items.reserve(j.size());
      for (const auto& item : j) n.items.push_back(to_node(item));
      break;
    case nlohmann::json::value_t::object:
      n.kind = NodeKind::object;
      n.members.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) n.members.push_back(Member{it.key(), to_node(it.value())});
      break;
    // Null and any other type leave n as a default-constructed Node.
    default:
      break;
  }
  return n;
}

}  // namespace ov::json

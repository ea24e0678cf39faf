// The buffered reader's source: walks a parsed Node with the same calls as the text reader.
#include "common/error.hpp"
#include "common/json/source.hpp"
#include "common/json/value.hpp"

namespace ov::json {

// Scans members in text order and returns the first match, so a later duplicate key is never
// returned; count reports how many share the key.
const Node* Node::find(std::string_view key) const {
  for (const auto& m : members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

std::size_t Node::count(std::string_view key) const {
  std::size_t n = 0;
  for (const auto& m : members) n += m.key == key ? 1 : 0;
  return n;
}

// Kinds must match first, so unsigned 5 never equals floating 5.0; arrays and members compare in
// order through this operator, and positions are ignored.
bool operator==(const Node& a, const Node& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case NodeKind::null: return true;
    case NodeKind::boolean: return a.boolean == b.boolean;
    case NodeKind::unsigned_int: return a.u == b.u;
    case NodeKind::signed_int: return a.i == b.i;
    case NodeKind::floating: return a.f == b.f;
    case NodeKind::string: return a.str == b.str;
    case NodeKind::array: return a.items == b.items;
    case NodeKind::object: return a.members == b.members;
  }
  return false;
}

namespace {

// All three number kinds peek as Peek::number; take_number keeps the exact kind.
Peek peek_of(const Node& n) {
  switch (n.kind) {
    case NodeKind::null: return Peek::null;
    case NodeKind::boolean: return Peek::boolean;
    case NodeKind::string: return Peek::string;
    case NodeKind::array: return Peek::array;
    case NodeKind::object: return Peek::object;
    default: return Peek::number;
  }
}

// Names the met value for invalid type messages, e.g. "boolean `false`"; numbers are described by
// describe_number.
std::string describe(const Node& n) {
  switch (n.kind) {
    case NodeKind::null: return "null";
    case NodeKind::boolean: return n.boolean ? "boolean `true`" : "boolean `false`";
    case NodeKind::string: return "string " + quote_debug(n.str);
    case NodeKind::array: return "sequence";
    case NodeKind::object: return "map";
    default: break;
  }
  Number num{n.kind, n.u, n.i, n.f};
  return describe_number(num);
}

}  // namespace

JsonError NodeSource::error(std::string message) const {
  const Node* at = last_ ? last_ : cur_;
  JsonError e{std::move(message), std::nullopt, std::nullopt};
  if (at && at->line > 0) {
    e.line = at->line;
    e.column = at->column;
  }
  return e;
}

// Clearing last_ points later errors at the value about to be read, not at a closed container.
Result<Peek, JsonError> NodeSource::peek() {
  last_ = nullptr;
  return peek_of(*cur_);
}

Result<void, JsonError> NodeSource::take_null() {
  if (cur_->kind != NodeKind::null) return Err(invalid_type("unit"));
  return Ok();
}

Result<bool, JsonError> NodeSource::take_bool() {
  if (cur_->kind != NodeKind::boolean) return Err(invalid_type("a boolean"));
  return cur_->boolean;
}

Result<Number, JsonError> NodeSource::take_number() {
  if (!cur_->is_number()) return Err(invalid_type("a number"));
  return Number{cur_->kind, cur_->u, cur_->i, cur_->f};
}

Result<void, JsonError> NodeSource::take_string(std::string& out) {
  if (cur_->kind != NodeKind::string) return Err(invalid_type("a string"));
  out = cur_->str;
  return Ok();
}

Result<void, JsonError> NodeSource::take_value(Value& out) {
  out = to_value(*cur_);
  return Ok();
}

Result<void, JsonError> NodeSource::take_node(Node& out) {
  out = *cur_;
  return Ok();
}

// Nothing to consume: the tree is parsed already, and next_key or next_element moves on.
Result<void, JsonError> NodeSource::skip() { return Ok(); }

Result<void, JsonError> NodeSource::begin_object() {
  if (cur_->kind != NodeKind::object) return Err(invalid_type("a map"));
  stack_.push_back(Frame{cur_, 0});
  return Ok();
}

// Requires a frame from begin_object; each call makes the next member's value current, and after
// the last one it closes the frame and returns false.
Result<bool, JsonError> NodeSource::next_key(std::string_view& key) {
  Frame& f = stack_.back();
  if (f.next < f.container->members.size()) {
    const Member& m = f.container->members[f.next++];
    key = m.key;
    cur_ = &m.value;
    last_ = nullptr;
    return true;
  }
  close_frame();
  return false;
}

Result<void, JsonError> NodeSource::begin_array() {
  if (cur_->kind != NodeKind::array) return Err(invalid_type("a sequence"));
  stack_.push_back(Frame{cur_, 0});
  return Ok();
}

Result<bool, JsonError> NodeSource::next_element() {
  Frame& f = stack_.back();
  if (f.next < f.container->items.size()) {
    cur_ = &f.container->items[f.next++];
    last_ = nullptr;
    return true;
  }
  close_frame();
  return false;
}

// Makes the closed container current and also last_, so an error raised right after closing is
// placed at the container's end.
void NodeSource::close_frame() {
  cur_ = stack_.back().container;
  last_ = cur_;
  stack_.pop_back();
}

// Copies the frame because close_frame pops it. Unread items mean the array is too long: unless
// overlong_ is fewer_elements, expecting 2 but holding 3 gives "invalid length 3, expected 2
// elements in sequence", at the array's end.
Result<void, JsonError> NodeSource::finish_array(std::size_t, std::size_t expected) {
  Frame f = stack_.back();
  close_frame();
  std::size_t total = f.container->items.size();
  if (total > f.next) {
    if (overlong_ == OverlongArray::fewer_elements) {
      return Err(error("invalid length " + std::to_string(total) + ", expected fewer elements in array"));
    }
    std::string what = std::to_string(expected) + (expected == 1 ? " element in sequence" : " elements in sequence");
    return Err(error("invalid length " + std::to_string(total) + ", expected " + what));
  }
  return Ok();
}

// Describes cur_; e.g. null where a boolean is wanted gives "invalid type: null, expected a
// boolean".
JsonError NodeSource::invalid_type(std::string_view expected) {
  return error("invalid type: " + describe(*cur_) + ", expected " + std::string(expected));
}

}  // namespace ov::json

/*
 * Turns a stream of write events into compact or indented JSON text or, in value style, into an
 * nlohmann::json tree built by Builder. Text output keeps one Level per open container to know
 * when a comma is due, and after_key_ lets the value after a key skip that step. Events must nest:
 * begin and end calls balance, and key() comes before each value inside an object.
 */
#include "common/json/writer.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "common/json/scan.hpp"

namespace ov::json {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  // Room for the text and a little more, so the short tokens that follow a long string do
  // not make the output reallocate and copy itself (a file's base64 runs to 70 MB).
  if (const std::size_t need = out.size() + s.size() + 2; need > out.capacity()) out.reserve(need + need / 64 + 64);
  out += '"';
  const auto* run = p;
  while (p < end) {
    while (end - p >= 8 && !scan::needs_attention(scan::load8(p))) p += 8;
    if (p >= end) break;
    unsigned char c = *p;
    if (c >= 0x80) {
      std::size_t n = scan::utf8_sequence(p, end);
      if (n > 0) {
        p += n;
        continue;
      }
      // A broken sequence is replaced by one U+FFFD covering its lead byte and the continuation
      // bytes that could still belong to it.
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      out += "\xEF\xBF\xBD";
      p += scan::utf8_broken_length(p, end);
      run = p;
      continue;
    }
    // DEL and '/' are copied as they are.
    if (c != '"' && c != '\\' && c >= 0x20) {
      ++p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++p;
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
  out += '"';
}

namespace {

template <class I>
void append_integer(std::string& out, I v) {
  // 24 bytes hold the 20 digits of UINT64_MAX, or a sign and 19 digits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

// Builds a generic value from writer events.
struct Writer::Builder {
  nlohmann::json root;
  std::vector<nlohmann::json*> stack;
  std::string pending_key;
  bool has_root = false;

  // A top-level value replaces root, and a repeated key inside an object overwrites the earlier
  // value. The returned reference may go on the stack: only the innermost open container gains
  // children, so the addresses of its ancestors do not move while they are open.
  nlohmann::json& place(nlohmann::json v) {
    if (stack.empty()) {
      root = std::move(v);
      has_root = true;
      return root;
    }
    nlohmann::json& top = *stack.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return top.back();
    }
    nlohmann::json& slot = top[pending_key];
    slot = std::move(v);
    return slot;
  }
};

Writer::Writer(Style style, int base_indent) : style_(style), base_indent_(base_indent) {
  // Only value style builds a tree; every event checks builder_ first and then leaves the text
  // state alone.
  if (style_ == Style::value) builder_ = std::make_unique<Builder>();
}

Writer::~Writer() = default;

void Writer::newline_indent(std::size_t level) {
  out_ += '\n';
  // Indents two spaces per level, counting base_indent_ as extra levels: base 1 at level 2 gives 6
  // spaces.
  out_.append(2 * (static_cast<std::size_t>(base_indent_) + level), ' ');
}

void Writer::before_value() {
  // A key has already written the comma and the indentation for its value.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& l = levels_.back();
  if (!l.empty) out_ += ',';
  l.empty = false;
  if (style_ == Style::pretty) newline_indent(levels_.size());
}

void Writer::null() {
  if (builder_) {
    builder_->place(nullptr);
    return;
  }
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  if (builder_) {
    builder_->place(b);
    return;
  }
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::u64(std::uint64_t v) {
  if (builder_) {
    builder_->place(v);
    return;
  }
  before_value();
  append_integer(out_, v);
}

void Writer::i64(std::int64_t v) {
  if (builder_) {
    builder_->place(v);
    return;
  }
  before_value();
  append_integer(out_, v);
}

void Writer::f64(double v) {
  if (builder_) {
    builder_->place(v);
    return;
  }
  before_value();
  // Floats use nlohmann's number formatting, the same as Value::dump uses.
  out_ += nlohmann::json(v).dump();
}

void Writer::string(std::string_view s) {
  if (builder_) {
    builder_->place(std::string(s));
    return;
  }
  before_value();
  append_json_string(out_, s);
}

namespace {

void emit(Writer& w, const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: w.null(); break;
    case nlohmann::json::value_t::boolean: w.boolean(j.get<bool>()); break;
    case nlohmann::json::value_t::number_unsigned: w.u64(j.get<std::uint64_t>()); break;
    case nlohmann::json::value_t::number_integer: w.i64(j.get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_float: w.f64(j.get<double>()); break;
    case nlohmann::json::value_t::string: w.string(j.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::array:
      w.begin_array();
      for (const auto& x : j) emit(w, x);
      w.end_array();
      break;
    case nlohmann::json::value_t::object:
      w.begin_object();
      for (auto it = j.begin(); it != j.end(); ++it) {
        w.key(it.key());
        emit(w, it.value());
      }
      w.end_object();
      break;
    // Binary and discarded values are written as null.
    default: w.null(); break;
  }
}

}  // namespace

void Writer::value(const Value& v) {
  if (builder_) {
    // In value style the whole json is copied in one step instead of being replayed as events.
    builder_->place(v.get());
    return;
  }
  emit(*this, v.get());
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::open(char bracket) {
  if (builder_) {
    auto container = bracket == '{' ? nlohmann::json::object() : nlohmann::json::array();
    builder_->stack.push_back(&builder_->place(std::move(container)));
    return;
  }
  before_value();
  out_ += bracket;
  levels_.push_back(Level{bracket == '{', true});
}

void Writer::close(char bracket) {
  if (builder_) {
    builder_->stack.pop_back();
    return;
  }
  // A container with members closes on its own line at the parent's indentation; an empty one
  // prints as [] or {}.
  bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty && style_ == Style::pretty) newline_indent(levels_.size());
  out_ += bracket;
}

void Writer::key(std::string_view k) {
  if (builder_) {
    builder_->pending_key.assign(k);
    return;
  }
  // Requires an open container. Writes the separator itself, then sets after_key_ so that the
  // value adds none.
  Level& l = levels_.back();
  if (!l.empty) out_ += ',';
  l.empty = false;
  if (style_ == Style::pretty) newline_indent(levels_.size());
  append_json_string(out_, k);
  out_ += style_ == Style::pretty ? ": " : ":";
  after_key_ = true;
}

// Moves the text out, leaving out_ in a moved-from state.
std::string Writer::take_text() { return std::move(out_); }

Value Writer::take_value() {
  // Text styles build no tree and give a null Value.
  if (!builder_) return Value();
  return Value(std::move(builder_->root));
}

}  // namespace ov::json

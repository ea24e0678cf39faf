// The strict text reader. It never builds a tree unless asked (take_node/take_value):
// records are filled straight from the text. Lines are counted while white space is
// skipped, which is the only place where a line feed may stand in valid JSON.
#include <charconv>
#include <cstring>

#include "common/error.hpp"
#include "common/json/scan.hpp"
#include "common/json/source.hpp"
#include "common/json/value.hpp"

namespace ov::json {

namespace {

using scan::kHigh;
using scan::needs_attention;
using scan::utf8_sequence;

// Encodes a code point as 1 to 4 UTF-8 bytes, chosen by range; escape() passes either a
// non-surrogate value below 0x10000 or a joined pair up to 0x10FFFF. Example: 0xE9 gives 0xC3
// (0xC0 | 0xE9 >> 6) and then 0xA9 (0x80 | 0x29).
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Returns the value of one hexadecimal digit of either case, or -1 so that hex4 can refuse the
// escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Validates UTF-8 by skipping 8-byte blocks that have no high bit set, then checking each
// non-ASCII sequence with utf8_sequence. An empty text is valid. Overlong forms, surrogates and
// values above U+10FFFF make utf8_sequence return 0, and then this returns false.
bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t x;
      std::memcpy(&x, p, 8);
      // No byte of the block has its high bit set, so all eight are ASCII.
      if ((x & kHigh) == 0) {
        p += 8;
        continue;
      }
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t n = utf8_sequence(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// Integers print in decimal. A float prints in the shortest form to_chars gives, with ".0" added
// when that form has no point, no exponent and no 'n' of inf or nan, so 3.0 reads as `3.0` rather
// than as the integer-looking `3`.
std::string describe_number(const Number& n) {
  switch (n.kind) {
    case NodeKind::unsigned_int: return "integer `" + std::to_string(n.u) + "`";
    case NodeKind::signed_int: return "integer `" + std::to_string(n.i) + "`";
    default: break;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, n.f);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return "floating point `" + s + "`";
}

// Friend helpers that need the private state; kept out of the header.
struct TextSourceAccess {
  // Bound to one TextSource for the length of a call; all position state lives in the source, so a
  // helper can be created and dropped freely.
  TextSource& s;

  bool at_end() const { return s.pos_ >= s.text_.size(); }
  char cur() const { return s.text_[s.pos_]; }

  // Works on a local index and writes pos_ once at the end; each line feed bumps line_ and moves
  // line_start_ to the byte after it, so columns restart on the new line.
  void skip_ws() {
    const char* d = s.text_.data();
    std::size_t n = s.text_.size();
    std::size_t p = s.pos_;
    while (p < n) {
      char c = d[p];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++p;
      } else if (c == '\n') {
        ++p;
        ++s.line_;
        s.line_start_ = p;
      } else {
        break;
      }
    }
    s.pos_ = p;
  }

  // An error whose position includes the next byte (the one that is wrong).
  JsonError error_here(std::string message) const {
    JsonError e = s.error(std::move(message));
    // error() counts the bytes consumed on the line; adding one also counts the offending byte.
    // Example: at "  x" with pos_ 2, error() gives column 2 and this gives 3. At end of text there
    // is no byte, so the column is unchanged.
    if (s.pos_ < s.text_.size()) e.column = *e.column + 1;
    return e;
  }

  // Matches a keyword byte by byte and stops at the first mismatch, so "nulx" fails with its
  // column at the x, while "nul" at the end of the text reports EOF instead.
  Result<void, JsonError> literal(std::string_view word) {
    for (char w : word) {
      if (at_end()) return Err(s.error("EOF while parsing a value"));
      if (cur() != w) return Err(error_here("expected ident"));
      ++s.pos_;
    }
    return Ok();
  }

  // Scans a string whose opening quote is at pos_. Without escapes `view` points into the
  // text and `buf` is untouched; with escapes `buf` holds the decoded text and `view` it.
  Result<void, JsonError> scan_string(std::string& buf, std::string_view& view) {
    const char* d = s.text_.data();
    const auto* ud = reinterpret_cast<const unsigned char*>(d);
    const std::size_t n = s.text_.size();
    // p starts past the opening quote; run marks where the stretch of bytes not yet copied begins,
    // so plain text is copied in whole runs and not byte by byte.
    std::size_t p = s.pos_ + 1;
    std::size_t run = p;  // start of the bytes not yet copied
    bool escaped = false;
    for (;;) {
      // Skips 8 bytes at a time while none can be a quote, a backslash, a control byte or a
      // non-ASCII byte. A flagged block, which may be a false alarm, falls through to the
      // single-byte checks below, and so do the last bytes when fewer than 8 remain.
      while (p + 8 <= n) {
        std::uint64_t x;
        std::memcpy(&x, d + p, 8);
        if (needs_attention(x)) break;
        p += 8;
      }
      if (p >= n) {
        s.pos_ = n;
        return Err(s.error("EOF while parsing a string"));
      }
      unsigned char c = ud[p];
      // Closing quote: without escapes the result is a view into the text and buf is left as it
      // was. With escapes the last run is appended and the view points at buf, so it stays valid
      // only until buf changes.
      if (c == '"') {
        if (escaped) {
          buf.append(d + run, p - run);
          view = buf;
        } else {
          view = std::string_view(d + run, p - run);
        }
        s.pos_ = p + 1;
        return Ok();
      }
      if (c == '\\') {
        // The first escape replaces buf's old content with the run so far, and later escapes
        // append, so buf always holds the decoded prefix.
        if (!escaped) {
          buf.assign(d + run, p - run);
          escaped = true;
        } else {
          buf.append(d + run, p - run);
        }
        // escape() reads from pos_, so the position is handed over and then taken back, and
        // copying restarts after the escape.
        s.pos_ = p + 1;
        OV_TRY(escape(buf));
        p = s.pos_;
        run = p;
        continue;
      }
      if (c < 0x20) {
        // The column includes the control byte itself.
        s.pos_ = p + 1;
        return Err(s.error("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      // A non-ASCII byte must start a well-formed sequence, which is stepped over whole; its bytes
      // stay in the current run.
      if (c >= 0x80) {
        std::size_t len = utf8_sequence(ud + p, ud + n);
        if (len == 0) {
          s.pos_ = p + 1;
          return Err(s.error("invalid unicode code point"));
        }
        p += len;
        continue;
      }
      ++p;
    }
  }

  // The escape after a backslash (pos_ at the letter).
  Result<void, JsonError> escape(std::string& out) {
    // Entered with pos_ on the letter after the backslash; each simple escape appends one byte.
    if (at_end()) return Err(s.error("EOF while parsing a string"));
    char c = cur();
    ++s.pos_;
    switch (c) {
      case '"': out += '"'; return Ok();
      case '\\': out += '\\'; return Ok();
      case '/': out += '/'; return Ok();
      case 'b': out += '\b'; return Ok();
      case 'f': out += '\f'; return Ok();
      case 'n': out += '\n'; return Ok();
      case 'r': out += '\r'; return Ok();
      case 't': out += '\t'; return Ok();
      case 'u': break;
      default: return Err(s.error("invalid escape"));
    }
    OV_ASSIGN_OR_RETURN(std::uint32_t cp, hex4());
    if (cp >= 0xDC00 && cp <= 0xDFFF) return Err(s.error("lone trailing surrogate in hex escape"));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A leading surrogate at the end of the text, or one followed by anything but a backslash
      // and 'u', is refused without consuming those bytes.
      if (s.pos_ + 2 > s.text_.size() || s.text_[s.pos_] != '\\' || s.text_[s.pos_ + 1] != 'u') {
        return Err(s.error("lone leading surrogate in hex escape"));
      }
      s.pos_ += 2;
      OV_ASSIGN_OR_RETURN(std::uint32_t low, hex4());
      if (low < 0xDC00 || low > 0xDFFF) return Err(s.error("lone leading surrogate in hex escape"));
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return Ok();
  }

  // Reads exactly four hex digits, most significant first. The position moves past a bad digit
  // before the error, so the column includes that digit.
  Result<std::uint32_t, JsonError> hex4() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return Err(s.error("EOF while parsing a string"));
      int h = hex_digit(cur());
      ++s.pos_;
      if (h < 0) return Err(s.error("invalid escape"));
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return v;
  }

  // Precondition: pos_ is on a byte of the text, which callers check. Scans the JSON number
  // grammar and builds the integer part in mag, then picks the kind; a floating value is converted
  // by from_chars over the whole token, sign included.
  Result<Number, JsonError> number() {
    const char* d = s.text_.data();
    const std::size_t n = s.text_.size();
    const std::size_t start = s.pos_;
    std::size_t p = start;
    bool negative = false;
    if (d[p] == '-') {
      negative = true;
      ++p;
    }
    if (p >= n) {
      s.pos_ = p;
      return Err(s.error("EOF while parsing a value"));
    }
    std::uint64_t mag = 0;
    bool overflow = false;
    // A leading zero may not be followed by another digit, so "01" fails with its column after the
    // 1.
    if (d[p] == '0') {
      ++p;
      if (p < n && d[p] >= '0' && d[p] <= '9') {
        s.pos_ = p + 1;
        return Err(s.error("invalid number"));
      }
    } else if (d[p] >= '1' && d[p] <= '9') {
      while (p < n && d[p] >= '0' && d[p] <= '9') {
        auto digit = static_cast<std::uint64_t>(d[p] - '0');
        // Stops building mag once another digit would pass UINT64_MAX, and the number then reads
        // as floating point. Example: 18446744073709551615 fits, but 18446744073709551616 does
        // not, because 1844674407370955161 > (UINT64_MAX - 6) / 10.
        if (mag > (UINT64_MAX - digit) / 10) overflow = true;
        else mag = mag * 10 + digit;
        ++p;
      }
    } else {
      s.pos_ = p + 1;
      return Err(s.error("invalid number"));
    }
    bool is_float = overflow;
    if (p < n && d[p] == '.') {
      is_float = true;
      ++p;
      // A point needs at least one digit after it, and so does an exponent. The message is EOF
      // when the text ends there; otherwise the column counts the bad byte.
      if (p >= n || d[p] < '0' || d[p] > '9') {
        s.pos_ = p < n ? p + 1 : p;
        return Err(s.error(p < n ? "invalid number" : "EOF while parsing a value"));
      }
      while (p < n && d[p] >= '0' && d[p] <= '9') ++p;
    }
    if (p < n && (d[p] == 'e' || d[p] == 'E')) {
      is_float = true;
      ++p;
      if (p < n && (d[p] == '+' || d[p] == '-')) ++p;
      if (p >= n || d[p] < '0' || d[p] > '9') {
        s.pos_ = p < n ? p + 1 : p;
        return Err(s.error(p < n ? "invalid number" : "EOF while parsing a value"));
      }
      while (p < n && d[p] >= '0' && d[p] <= '9') ++p;
    }
    s.pos_ = p;
    Number out;
    if (!is_float) {
      if (!negative) {
        out.kind = NodeKind::unsigned_int;
        out.u = mag;
        return out;
      }
      // Negative magnitudes up to 2^63 fit in int64. 2^63 itself is stored as INT64_MIN, because
      // negating it as an int64 would overflow.
      if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
        out.kind = NodeKind::signed_int;
        out.i = mag == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(mag);
        return out;
      }
      // -0 and integers below the signed range read as floating point.
    }
    out.kind = NodeKind::floating;
    double v = 0;
    auto r = std::from_chars(d + start, d + p, v);
    // from_chars reports out of range without storing a value. An exponent that starts with '-'
    // means the value underflowed, so it becomes a zero with the sign kept. Any other case, such
    // as 1e400, is refused. Example: -1e-400 reads as -0.0.
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow to zero is fine; overflow is not.
      bool tiny = false;
      std::size_t e = std::string_view(d + start, p - start).find_first_of("eE");
      if (e != std::string_view::npos && e + 1 < p - start) tiny = d[start + e + 1] == '-';
      if (!tiny) return Err(s.error("number out of range"));
      v = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
      return Err(s.error("invalid number"));
    }
    out.f = v;
    return out;
  }

  // Consumes the bracket and counts nesting; going past kMaxDepth ends the read. just_opened_
  // tells next_item that the first item needs no comma.
  Result<void, JsonError> open() {
    ++s.pos_;
    if (++s.depth_ > kMaxDepth) return Err(s.error("recursion limit exceeded"));
    s.just_opened_ = true;
    return Ok();
  }

  // Before the next member or element of the open container: false (the container is then
  // closed) at `close`, true when an item follows; two items need a comma between them.
  Result<bool, JsonError> next_item(char close, const char* eof_message, const char* separator_message) {
    // One flag serves every level: opening a container sets it and each call here clears it, so it
    // is true only right after the innermost open.
    skip_ws();
    if (at_end()) return Err(s.error(eof_message));
    bool first = s.just_opened_;
    s.just_opened_ = false;
    // A closing bracket is accepted before the first item too, so [] and {} read as empty; closing
    // lowers the depth.
    if (cur() == close) {
      ++s.pos_;
      --s.depth_;
      return false;
    }
    if (!first) {
      if (cur() != ',') return Err(error_here(separator_message));
      ++s.pos_;
      skip_ws();
      if (at_end()) return Err(s.error("EOF while parsing a value"));
      // "[1,]" ends up here, with the column on the bracket.
      if (cur() == close) return Err(error_here("trailing comma"));
    }
    return true;
  }

  // Builds the tree by recursion through the public take_, begin_ and next_ calls, so open()
  // limits the nesting. Members keep text order and duplicate keys, and each key is copied because
  // its view dies at the next call.
  Result<void, JsonError> parse_node(Node& out) {
    OV_ASSIGN_OR_RETURN(Peek p, s.peek());
    switch (p) {
      case Peek::null:
        out.kind = NodeKind::null;
        OV_TRY(s.take_null());
        break;
      case Peek::boolean: {
        out.kind = NodeKind::boolean;
        OV_ASSIGN_OR_RETURN(out.boolean, s.take_bool());
        break;
      }
      case Peek::number: {
        OV_ASSIGN_OR_RETURN(Number num, s.take_number());
        out.kind = num.kind;
        out.u = num.u;
        out.i = num.i;
        out.f = num.f;
        break;
      }
      case Peek::string:
        out.kind = NodeKind::string;
        OV_TRY(s.take_string(out.str));
        break;
      case Peek::array: {
        out.kind = NodeKind::array;
        OV_TRY(s.begin_array());
        for (;;) {
          OV_ASSIGN_OR_RETURN(bool more, s.next_element());
          if (!more) break;
          out.items.emplace_back();
          OV_TRY(parse_node(out.items.back()));
        }
        break;
      }
      case Peek::object: {
        out.kind = NodeKind::object;
        OV_TRY(s.begin_object());
        std::string_view key;
        for (;;) {
          OV_ASSIGN_OR_RETURN(bool more, s.next_key(key));
          if (!more) break;
          out.members.emplace_back();
          out.members.back().key.assign(key);
          OV_TRY(parse_node(out.members.back().value));
        }
        break;
      }
    }
    // The position recorded is where the value ended: the line, and the bytes consumed on that
    // line.
    out.line = s.line_;
    out.column = s.pos_ - s.line_start_;
    return Ok();
  }
};

// The column is the number of bytes consumed on the current line, which equals the 1-based column
// of the last byte consumed.
JsonError TextSource::error(std::string message) const {
  return JsonError{std::move(message), line_, pos_ - line_start_};
}

// Classifies the value by its first non-space byte without consuming it; the word after n, t or f
// is checked only when it is taken. A leading '+' or '.' gives "expected value".
Result<Peek, JsonError> TextSource::peek() {
  TextSourceAccess a{*this};
  a.skip_ws();
  if (a.at_end()) return Err(error("EOF while parsing a value"));
  switch (a.cur()) {
    case 'n': return Peek::null;
    case 't':
    case 'f': return Peek::boolean;
    case '"': return Peek::string;
    case '[': return Peek::array;
    case '{': return Peek::object;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Peek::number;
    default: return Err(a.error_here("expected value"));
  }
}

Result<void, JsonError> TextSource::take_null() {
  TextSourceAccess a{*this};
  a.skip_ws();
  return a.literal("null");
}

Result<bool, JsonError> TextSource::take_bool() {
  TextSourceAccess a{*this};
  a.skip_ws();
  // Any byte other than 't' is matched against "false", so a non-boolean fails with "expected
  // ident".
  if (!a.at_end() && a.cur() == 't') {
    OV_TRY(a.literal("true"));
    return true;
  }
  OV_TRY(a.literal("false"));
  return false;
}

Result<Number, JsonError> TextSource::take_number() {
  TextSourceAccess a{*this};
  a.skip_ws();
  // number() reads the first byte without checking, so the end of the text is caught here.
  if (a.at_end()) return Err(error("EOF while parsing a value"));
  return a.number();
}

Result<void, JsonError> TextSource::take_string(std::string& out) {
  TextSourceAccess a{*this};
  a.skip_ws();
  if (a.at_end()) return Err(error("EOF while parsing a value"));
  // invalid_type consumes the value it meets so that the error can name it, for example "invalid
  // type: integer `5`, expected a string".
  if (a.cur() != '"') return Err(invalid_type("a string"));
  std::string_view view;
  OV_TRY(a.scan_string(out, view));
  // With escapes the decoded text is already in out; otherwise the view points into the text and
  // is copied.
  if (view.data() != out.data()) out.assign(view);
  return Ok();
}

Result<void, JsonError> TextSource::take_node(Node& out) {
  // The node is reset first because parse_node appends to items and members.
  out = Node{};
  return TextSourceAccess{*this}.parse_node(out);
}

// Reads through a Node; to_value then keeps the later value of a duplicate key.
Result<void, JsonError> TextSource::take_value(Value& out) {
  Node n;
  OV_TRY(take_node(n));
  out = to_value(n);
  return Ok();
}

Result<void, JsonError> TextSource::skip() {
  TextSourceAccess a{*this};
  OV_ASSIGN_OR_RETURN(Peek p, peek());
  switch (p) {
    case Peek::null: return take_null();
    case Peek::boolean: {
      OV_TRY(take_bool());
      return Ok();
    }
    case Peek::number: {
      OV_TRY(take_number());
      return Ok();
    }
    case Peek::string: {
      std::string_view view;
      // Strings are still checked and decoded, into scratch_, which also backs key views, so any
      // key view handed out earlier is no longer valid after this.
      return a.scan_string(scratch_, view);
    }
    case Peek::array: {
      OV_TRY(begin_array());
      for (;;) {
        OV_ASSIGN_OR_RETURN(bool more, next_element());
        if (!more) return Ok();
        // Nested containers are skipped by recursion, and begin_array and begin_object still apply
        // the depth limit.
        OV_TRY(skip());
      }
    }
    case Peek::object: {
      OV_TRY(begin_object());
      std::string_view key;
      for (;;) {
        OV_ASSIGN_OR_RETURN(bool more, next_key(key));
        if (!more) return Ok();
        OV_TRY(skip());
      }
    }
  }
  return Ok();
}

Result<void, JsonError> TextSource::begin_object() {
  TextSourceAccess a{*this};
  a.skip_ws();
  // At the end of the text, invalid_type's peek reports EOF; any other value is consumed and
  // named.
  if (a.at_end() || a.cur() != '{') return Err(invalid_type("a map"));
  return a.open();
}

Result<bool, JsonError> TextSource::next_key(std::string_view& key) {
  TextSourceAccess a{*this};
  OV_ASSIGN_OR_RETURN(bool more, a.next_item('}', "EOF while parsing an object", "expected `,` or `}`"));
  if (!more) return false;
  if (a.cur() != '"') return Err(a.error_here("key must be a string"));
  // The key is decoded into scratch_ only when it holds escapes; otherwise the view points into
  // the text. The colon is consumed next, and the member value is left for the caller.
  OV_TRY(a.scan_string(scratch_, key));
  a.skip_ws();
  if (a.at_end()) return Err(error("EOF while parsing an object"));
  if (a.cur() != ':') return Err(a.error_here("expected `:`"));
  ++pos_;
  return true;
}

Result<void, JsonError> TextSource::begin_array() {
  TextSourceAccess a{*this};
  a.skip_ws();
  if (a.at_end() || a.cur() != '[') return Err(invalid_type("a sequence"));
  return a.open();
}

Result<bool, JsonError> TextSource::next_element() {
  return TextSourceAccess{*this}.next_item(']', "EOF while parsing a list", "expected `,` or `]`");
}

// The counts are not needed here: after the elements that were wanted, only the closing bracket
// may follow, so [1,2,3] read for two fields fails with "trailing characters" at the comma.
// just_opened_ is cleared because no next_item ran when no element was read.
Result<void, JsonError> TextSource::finish_array(std::size_t, std::size_t) {
  TextSourceAccess a{*this};
  a.skip_ws();
  if (a.at_end()) return Err(error("EOF while parsing a list"));
  just_opened_ = false;
  if (a.cur() == ']') {
    ++pos_;
    --depth_;
    return Ok();
  }
  return Err(a.error_here("trailing characters"));
}

JsonError TextSource::invalid_type(std::string_view expected) {
  TextSourceAccess a{*this};
  // If the value met cannot itself be read, that error is returned instead.
  auto p = peek();
  if (!p) return std::move(p).error();
  std::string met;
  switch (p.value()) {
    case Peek::null: {
      auto r = take_null();
      if (!r) return std::move(r).error();
      met = "null";
      break;
    }
    case Peek::boolean: {
      auto r = take_bool();
      if (!r) return std::move(r).error();
      met = r.value() ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Peek::number: {
      auto r = take_number();
      if (!r) return std::move(r).error();
      met = describe_number(r.value());
      break;
    }
    case Peek::string: {
      std::string_view view;
      auto r = a.scan_string(scratch_, view);
      if (!r) return std::move(r).error();
      met = "string " + quote_debug(view);
      break;
    }
    // Containers are not consumed; the column counts their opening bracket.
    case Peek::array:
      return a.error_here("invalid type: sequence, expected " + std::string(expected));
    case Peek::object:
      return a.error_here("invalid type: map, expected " + std::string(expected));
  }
  // Scalars have been consumed, so the error's position is the end of the value met.
  return error("invalid type: " + met + ", expected " + std::string(expected));
}

Result<void, JsonError> TextSource::finish() {
  TextSourceAccess a{*this};
  a.skip_ws();
  if (!a.at_end()) return Err(a.error_here("trailing characters"));
  return Ok();
}

// Reads a single document into a Node that keeps positions and duplicate keys; anything but white
// space after it fails.
Result<Node, JsonError> parse(std::string_view text) {
  TextSource src(text);
  Node n;
  OV_TRY(src.take_node(n));
  OV_TRY(src.finish());
  return n;
}

}  // namespace ov::json

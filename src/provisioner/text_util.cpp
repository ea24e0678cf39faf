/*
 * Validates UTF-8 and trims Unicode white space from both ends of a string view, decoding one
 * character at a time with decode_one. Forward scans step by each decoded length, while the
 * backward trim finds the character ending at a position through char_before; a malformed byte at
 * either end stops the trim instead of being skipped.
 */
#include "provisioner/text_util.hpp"

#include <cstddef>

namespace ov::provisioner::detail {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;  // 0 when the bytes at the start are not a well-formed sequence
};

Decoded decode_one(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  // Lead bytes C0, C1 and F5..FF fall through to the error branch; min is the smallest code point
  // that needs len bytes, so an overlong form such as E0 80 80 (code point 0) fails the check
  // below.
  if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1F; min = 0x80; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; cp = b0 & 0x0F; min = 0x800; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; cp = b0 & 0x07; min = 0x10000; }
  else return {0, 0};
  // A sequence cut off by the end of the view fails here instead of reading past it.
  if (i + len > s.size()) return {0, 0};
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Also rejects values past U+10FFFF (F4 90 80 80 builds 0x110000) and UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length of the character that ends at `end` (exclusive), 0 when none decodes there.
std::size_t char_before(std::string_view s, std::size_t end, char32_t& cp) {
  // A lone continuation byte decodes with length 0, so a 3-byte character such as E3 80 80
  // (U+3000) is found only once len reaches 3.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    Decoded d = decode_one(s, end - len);
    if (d.length == len) {
      cp = d.code_point;
      return len;
    }
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    Decoded d = decode_one(bytes, i);
    if (d.length == 0) return false;
    i += d.length;
  }
  return true;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    Decoded d = decode_one(text, start);
    if (d.length == 0 || !is_white_space(d.code_point)) break;
    start += d.length;
  }
  std::size_t end = text.size();
  while (end > start) {
    char32_t cp = 0;
    std::size_t len = char_before(text, end, cp);
    // Stops at undecodable bytes, so they stay in the result, and never steps back into the part
    // the leading loop already trimmed.
    if (len == 0 || end - len < start || !is_white_space(cp)) break;
    end -= len;
  }
  return text.substr(start, end - start);
}

}  // namespace ov::provisioner::detail

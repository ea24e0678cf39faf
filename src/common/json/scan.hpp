// Byte scanning shared by the reader and the writer (internal to common/json).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ov::json::scan {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// True when one of the 8 bytes is '"', '\\', below 0x20 or above 0x7F. It may also be true
// when none is; callers then look at the bytes one by one.
inline bool needs_attention(std::uint64_t x) {
  std::uint64_t quote = x ^ (kOnes * '"');
  std::uint64_t slash = x ^ (kOnes * '\\');
  std::uint64_t has_quote = (quote - kOnes) & ~quote;
  std::uint64_t has_slash = (slash - kOnes) & ~slash;
  std::uint64_t has_ctrl = (x - kOnes * 0x20) & ~x;
  return ((has_quote | has_slash | has_ctrl | x) & kHigh) != 0;
}

inline std::uint64_t load8(const void* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// Length of the well-formed UTF-8 sequence at p (whose lead byte is >= 0x80), or 0.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// How many bytes of a broken sequence at p to replace by one U+FFFD: the lead byte and the
// continuation bytes that were still acceptable after it.
inline std::size_t utf8_broken_length(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  std::size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
  std::size_t n = 1;
  while (n < want && p + n < end && (p[n] & 0xC0) == 0x80) {
    // The second byte has narrower ranges after some leads.
    if (n == 1 && ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F) ||
                   (c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F) || c > 0xF4)) {
      break;
    }
    ++n;
  }
  return n;
}

}  // namespace ov::json::scan

/*
 * UTF-8 text helpers built on one decoder, decode_step, which reads a single character and reports
 * its length and whether it was valid. Lossy decoding, counting, trimming, truncation and TextHead
 * all advance by that step. As a result, each invalid sequence counts as one character and becomes
 * one U+FFFD. Whole-text validity comes from the JSON reader's check, used as a fast path. Unicode
 * lower-casing is handed to ICU's case mapping.
 */
#include "common/text.hpp"

#include "common/json/node.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <memory>

namespace ov {

namespace {

using Step = Utf8Step;

// Example: E2 82 AC gives cp 0x02, then 0x82, then 0x20AC, with length 3. On failure the length
// covers only the bytes before the bad one. So E2 41 yields length 1, and 0x41 is read again as
// its own character. Callers pass non-empty text.
Step decode_step(std::string_view s) {
  const auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t need;
  char32_t cp;
  // The allowed range of the second byte depends on the lead (no overlongs, no surrogates,
  // nothing past U+10FFFF); later continuation bytes are always 0x80..0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // 0x80..0xC1 and 0xF5..0xFF never start a valid sequence: they are continuation bytes,
    // overlong two-byte leads, or leads past U+10FFFF.
    return {0xFFFD, 1, false};
  }

  std::size_t i = 1;
  for (; i <= need; ++i) {
    // Text that ends mid-sequence becomes one invalid step covering all the bytes that remain.
    if (i >= s.size()) return {0xFFFD, i, false};
    const unsigned char b = byte(i);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return {0xFFFD, i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

// Encodes a code point as one to four bytes; here it is used only for U+FFFD (EF BF BD).
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Length of the white-space character that ends at `end` in valid-or-not `text`, or 0.
// White space is at most three bytes long, so a short look back suffices.
std::size_t white_space_suffix_length(std::string_view text) {
  // The first tail that decodes as exactly one valid character decides. For text ending E3 80 80,
  // the one- and two-byte tails start with continuation bytes and fail. The three-byte tail is
  // U+3000, so the result is 3.
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    const std::string_view tail = text.substr(text.size() - len);
    const Step step = decode_step(tail);
    if (step.valid && step.length == len) return is_unicode_white_space(step.code_point) ? len : 0;
  }
  return 0;
}

}  // namespace

Utf8Step decode_utf8_step(std::string_view bytes) { return decode_step(bytes); }

// The JSON reader's check, which skips ASCII a word at a time.
bool is_valid_utf8(std::string_view bytes) { return json::is_valid_utf8(bytes); }

std::string decode_utf8_lossy(std::string_view bytes) {
  // Valid input is copied as is. Otherwise each invalid step, such as a truncated E2 82 at the
  // end, becomes one U+FFFD.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  while (!bytes.empty()) {
    const Step step = decode_step(bytes);
    if (step.valid) {
      out.append(bytes.substr(0, step.length));
    } else {
      append_utf8(out, 0xFFFD);
    }
    bytes.remove_prefix(step.length);
  }
  return out;
}

// Counts decoder steps, so each invalid sequence counts as one character.
std::size_t utf8_char_count(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    text.remove_prefix(decode_step(text).length);
    ++count;
  }
  return count;
}

// The Unicode White_Space set: tab through carriage return, space, NEL, the no-break spaces,
// U+1680, U+2000..U+200A, the line and paragraph separators, U+205F and U+3000.
bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start_unicode_white_space(std::string_view text) {
  while (!text.empty()) {
    const Step step = decode_step(text);
    // Also stops at an invalid sequence, so broken bytes are never trimmed away.
    if (!step.valid || !is_unicode_white_space(step.code_point)) break;
    text.remove_prefix(step.length);
  }
  return text;
}

std::string_view trim_end_unicode_white_space(std::string_view text) {
  while (const std::size_t len = white_space_suffix_length(text)) text.remove_suffix(len);
  return text;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  return trim_end_unicode_white_space(trim_start_unicode_white_space(text));
}

// Counts characters, not bytes, and appends "..." only when something was cut. "héllo" with
// max_chars 2 gives "hé...", and with 5 the text comes back unchanged. Invalid input is made lossy
// first, so the cut always falls on character boundaries.
std::string truncate_text(std::string_view text, std::size_t max_chars) {
  if (!is_valid_utf8(text)) return truncate_text(decode_utf8_lossy(text), max_chars);
  std::size_t pos = 0;
  std::size_t kept = 0;
  while (pos < text.size() && kept < max_chars) {
    pos += decode_step(text.substr(pos)).length;
    ++kept;
  }
  if (pos >= text.size()) return std::string(text);
  std::string out(text.substr(0, pos));
  out += "...";
  return out;
}

// Keeps the first limit_ characters across successive pieces while chars_ counts every character
// seen. With limit 3, piece "abcd" keeps "abc", leaving kept_chars_ at 3 and chars_ at 4.
void TextHead::append(std::string_view piece) {
  std::size_t pos = 0;
  std::size_t taken = 0;
  while (pos < piece.size() && kept_chars_ + taken < limit_) {
    pos += decode_step(piece.substr(pos)).length;
    ++taken;
  }
  kept_.append(piece.substr(0, pos));
  kept_chars_ += taken;
  chars_ += taken + utf8_char_count(piece.substr(pos));
}

// Splits on line feeds and returns the first line that is non-empty after trimming, in its trimmed
// form. Returns nullopt when the text is empty or every line is blank.
std::optional<std::string> first_non_empty_line(std::string_view text) {
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
    // A carriage return before the feed is part of the line ending; trimming would drop it
    // anyway, since it is white space.
    const std::string_view trimmed = trim_unicode_white_space(line);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

// Only A-Z change, so multibyte UTF-8 sequences pass through intact.
std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  const std::string valid = decode_utf8_lossy(text);
  // Input is made valid first, and an empty text returns before ICU is opened.
  if (valid.empty()) return valid;
  UErrorCode status = U_ZERO_ERROR;
  // "" is the root locale: full mappings, no language-specific rules.
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  // On any ICU failure the valid but unlowered text is returned instead of an error.
  if (U_FAILURE(status)) return valid;
  // Lower-casing grows a text at most threefold (U+0130 takes two bytes and gives three).
  std::string out(valid.size() * 3, '\0');
  status = U_ZERO_ERROR;
  const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), valid.data(),
                                         static_cast<int32_t>(valid.size()), &status);
  if (U_FAILURE(status) || n < 0) return valid;
  // n is the number of bytes ICU wrote.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace ov

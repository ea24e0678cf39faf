// Text helpers. Texts are UTF-8; a "character" is a Unicode scalar value.
//
// Byte strings that came from outside (a child's output, a file) may hold invalid UTF-8.
// decode_utf8_lossy turns them into valid text, replacing each maximal ill-formed
// subsequence by one U+FFFD (the replacement practice that Unicode recommends: a
// truncated 4-byte sequence is one U+FFFD, a lone continuation byte or a surrogate
// encoding one U+FFFD per byte).
//
// White space is the Unicode White_Space set: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ov {

// One step of decoding at the start of a non-empty `bytes`: the character and its length in
// bytes, or, where the bytes are ill-formed, no character and the length of the maximal
// ill-formed subsequence (at least 1).
struct Utf8Step {
  char32_t code_point;  // U+FFFD when !valid
  std::size_t length;
  bool valid;
};
Utf8Step decode_utf8_step(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as valid UTF-8: unchanged when already valid, else every ill-formed subsequence
// replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Number of characters; each ill-formed subsequence counts as one (as its U+FFFD would).
std::size_t utf8_char_count(std::string_view text);

// True for the code points of the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// `text` without leading and/or trailing Unicode white space. Views into `text`.
std::string_view trim_unicode_white_space(std::string_view text);
std::string_view trim_start_unicode_white_space(std::string_view text);
std::string_view trim_end_unicode_white_space(std::string_view text);

// `text` lower-cased by Unicode's full case mapping in the root locale (no language rules),
// so one character may become several ("İ" gives "i" and U+0307). Invalid UTF-8 is decoded
// lossily first.
std::string unicode_lower(std::string_view text);

// The first `max_chars` characters of `text`, followed by "..." only when the text had
// more. A text of at most `max_chars` characters comes back unchanged; nothing is trimmed
// and no character is split. Invalid UTF-8 is decoded lossily first, so the result is
// always valid text.
std::string truncate_text(std::string_view text, std::size_t max_chars);

// A text that arrives in pieces, of which only the first `kept_chars` characters are held,
// with the character count of the whole: its memory stays bounded however long the text
// grows. For pieces of valid UTF-8, `kept()` is the whole text's first `kept_chars`
// characters, so truncate_text of it to fewer characters equals truncate_text of the whole;
// each piece is counted as utf8_char_count counts it.
class TextHead {
 public:
  explicit TextHead(std::size_t kept_chars) : limit_(kept_chars) {}

  void append(std::string_view piece);

  const std::string& kept() const { return kept_; }
  std::string take_kept() && { return std::move(kept_); }
  // Characters of the whole text.
  std::size_t char_count() const { return chars_; }
  bool empty() const { return chars_ == 0; }

 private:
  std::size_t limit_;
  std::size_t kept_chars_ = 0;
  std::size_t chars_ = 0;
  std::string kept_;
};

// The first line (split at line feeds; a carriage return before the feed belongs to the
// line ending) that is not empty after trimming Unicode white space, returned trimmed;
// none when every line is blank or the text is empty.
std::optional<std::string> first_non_empty_line(std::string_view text);

// A copy with the letters A-Z lowered; every other byte unchanged.
std::string ascii_lowercase(std::string_view text);

}  // namespace ov

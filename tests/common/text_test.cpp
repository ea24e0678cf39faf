#include "common/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "common/redact.hpp"

namespace ov {
namespace {

struct TruncateCase {
  std::string text;
  std::size_t limit;
  std::string expected;
};

TEST(TextTest, TruncateCountsCharactersNotBytes) {
  const std::vector<TruncateCase> cases = {
      {"h\u00e9llo", 3, "h\u00e9l..."},
      {"h\u00e9llo", 4, "h\u00e9ll..."},
      {"h\u00e9llo", 5, "h\u00e9llo"},
      {"h\u00e9llo", 100, "h\u00e9llo"},
      {"", 0, ""},
      {"abc", 0, "..."},
      {"  padded  ", 4, "  pa..."},  // nothing is trimmed
      // A four-byte character counts as one and is never split.
      {"\U0001F600\U0001F600x", 1, "\U0001F600..."},
      {"\U0001F600\U0001F600x", 2, "\U0001F600\U0001F600..."},
      {"\U0001F600\U0001F600x", 3, "\U0001F600\U0001F600x"},
      {"\u65e5\u672c\u8a9e", 2, "\u65e5\u672c..."},
      // Invalid bytes become one U+FFFD each (maximal subpart) and count as one.
      {"a\xff" "bc", 2, "a\uFFFD..."},
      {"a\xf0\x9f\x98", 5, "a\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_text(c.text, c.limit), c.expected) << c.text << " limit " << c.limit;
  }
}

// Whatever the pieces and wherever they split the text, the head cut to one character fewer
// than it keeps is the whole text cut the same way, and the count is the whole text's.
TEST(TextTest, TextHeadKeepsWhatACutOfTheWholeTextNeeds) {
  constexpr std::size_t kKept = 4;
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"abc"},                             // shorter than the cut
      {"ab", "c"},                         // exactly the cut
      {"ab", "cd"},                        // one more than the cut
      {"abcde", "fgh", "ijk"},             // long, the rest in later pieces
      {"a", "", "b", "c", "d", "e"},       // an empty piece changes nothing
      {"h\u00e9\u65e5", "\U0001F600xyz"},  // multi-byte characters across the kept end
      {"\U0001F600\U0001F600\U0001F600", "\U0001F600", "\U0001F600"},
      {"     ", "     answer"},            // white space is kept like any character
  };
  for (const auto& pieces : cases) {
    std::string whole;
    TextHead head(kKept);
    for (const auto& p : pieces) {
      whole += p;
      head.append(p);
    }
    EXPECT_EQ(truncate_text(head.kept(), kKept - 1), truncate_text(whole, kKept - 1)) << whole;
    EXPECT_TRUE(whole.starts_with(head.kept())) << whole;
    EXPECT_EQ(utf8_char_count(head.kept()), std::min(kKept, utf8_char_count(whole))) << whole;
    EXPECT_EQ(head.char_count(), utf8_char_count(whole)) << whole;
    EXPECT_EQ(head.empty(), whole.empty()) << whole;
  }
}

TEST(TextTest, LossyDecodingReplacesEachMaximalIllFormedSubsequence) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain \u00e9 \U0001F600", "plain \u00e9 \U0001F600"},
      {"\xff", "\uFFFD"},
      {"a\x80" "b", "a\uFFFD" "b"},
      {"\xf0\x9f\x98", "\uFFFD"},          // truncated 4-byte sequence: one replacement
      {"\xf0\x9f\x98" "A", "\uFFFD" "A"},
      {"\xc0\x80", "\uFFFD\uFFFD"},        // overlong NUL: C0 never starts a sequence
      {"\xe0\x80\x80", "\uFFFD\uFFFD\uFFFD"},  // overlong three-byte form
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // UTF-16 surrogate
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\xe2\x82", "\uFFFD"},
      {"\xe2\x82\xac", "\u20ac"},
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(decode_utf8_lossy(in), out) << in;
    EXPECT_EQ(is_valid_utf8(in), in == out) << in;
    EXPECT_TRUE(is_valid_utf8(decode_utf8_lossy(in)));
  }
}

TEST(TextTest, TrimUsesTheWholeUnicodeWhiteSpaceSet) {
  const std::string all_white =
      "\t\n\v\f\r \u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008"
      "\u2009\u200a\u2028\u2029\u202f\u205f\u3000";
  EXPECT_EQ(trim_unicode_white_space(all_white), "");
  EXPECT_EQ(trim_unicode_white_space(all_white + "x y" + all_white), "x y");
  EXPECT_EQ(trim_start_unicode_white_space(" \u3000a "), "a ");
  EXPECT_EQ(trim_end_unicode_white_space(" a\u00a0\r\n"), " a");
  // Not white space: zero-width space, byte-order mark, a lone 0x85 or 0xA0 byte.
  EXPECT_EQ(trim_unicode_white_space("\u200bx\ufeff"), "\u200bx\ufeff");
  EXPECT_EQ(trim_unicode_white_space("\x85x\xa0"), "\x85x\xa0");
  EXPECT_EQ(trim_unicode_white_space("\xe2\xc2\x85"), "\xe2");
}

TEST(TextTest, FirstNonEmptyLine) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"\n   \n  1.2.3  \r\n", "1.2.3"},
      {"\n \n\n  \n", std::nullopt},
      {"", std::nullopt},
      {"last line without feed", "last line without feed"},
      {"\r\n\u00a0ostrel 2.1\u3000\r\nsecond", "ostrel 2.1"},
      {"first\nsecond", "first"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(first_non_empty_line(text), expected) << text;
}

TEST(TextTest, RedactionReplacesTheWholeTextOnSecretWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Invalid API Key", "<redacted>"},
      {"monkey business", "<redacted>"},
      {"connection refused", "connection refused"},
      {"", ""},
      {"bad PASSPHRASE", "<redacted>"},
      {"Password: hunter2", "<redacted>"},
      {"wifi psk wrong", "<redacted>"},
      {"Bearer TOKEN expired", "<redacted>"},
      {"client_secret=x", "<redacted>"},
      {"Kept As Is", "Kept As Is"},
      // Only A-Z are lowered: the Kelvin sign does not make "key".
      {"\u212aey", "\u212aey"},
      {"Sc\u00e9ne KEY", "<redacted>"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(redact_secret_like_text(text), expected) << text;
}

TEST(TextTest, CutThenRedactSearchesOnlyTheKeptPart) {
  const std::string detail = std::string(200, 'x') + " token=abc";
  EXPECT_EQ(redact_secret_like_text(truncate_text(detail, 200)), std::string(200, 'x') + "...");
}

TEST(TextTest, UnicodeLowerUsesFullMappingsWithoutLanguageRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"ABC xyz", "abc xyz"},
      {"\u00c9z", "\u00e9z"},                  // É
      {"\u0130", "i\u0307"},                   // İ becomes two characters
      {"I", "i"},                              // no Turkish dotless i
      {"\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c2"},  // final sigma
      {"\u212a", "k"},                          // Kelvin sign
      {"\xff" "A", "\ufffd" "a"},               // invalid UTF-8 is decoded lossily first
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(unicode_lower(text), expected) << text;
}

}  // namespace
}  // namespace ov

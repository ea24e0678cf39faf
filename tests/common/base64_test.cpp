/*
 * Checks that base64_encode pads and never breaks lines, that base64_decode_strict accepts only
 * canonical text and reports the exact error message for each kind of fault, and that byte strings
 * of many lengths round trip.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ov {
namespace {

TEST(Base64, EncodesPaddedOnOneLine) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  // 100 bytes encode to 136 characters, which must still come out on one line.
  EXPECT_EQ(base64_encode(std::string(100, '\xff')).find('\n'), std::string::npos);
}

TEST(Base64, StrictDecoderTable) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes_or_error;
  };
  // The length check comes first: "Zm\n9v" is 5 characters and fails on length, while the
  // 8-character "Zm\n9vZg=" gets as far as the alphabet check.
  const Case cases[] = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"Zg=", false, "base64 text length is not a multiple of 4"},
      {"Zh==", false, "base64 text has non-zero pad bits"},
      {"Zm9=", false, "base64 text has non-zero pad bits"},
      {"Zm\n9v", false, "base64 text length is not a multiple of 4"},
      {"Zm\n9vZg=", false, "base64 text holds a character outside the alphabet"},
      {"Zg==Zg==", false, "base64 text has padding before its end"},
      {"Z=g=", false, "base64 text has padding before its end"},
      {"-_-_", false, "base64 text holds a character outside the alphabet"},
      {"Zm9v ", false, "base64 text length is not a multiple of 4"},
      {"====", false, "base64 text has padding before its end"},
  };
  for (const auto& c : cases) {
    auto r = base64_decode_strict(c.text);
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.text;
    EXPECT_EQ(r ? r.value() : r.error(), c.bytes_or_error) << c.text;
  }
}

TEST(Base64, EveryByteRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // n takes 0, 37, 74, ..., 222, so the lengths cover remainders 0, 1 and 2 modulo 3 and therefore
  // every padding form.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    std::string bytes = all.substr(0, n);
    auto back = base64_decode_strict(base64_encode(bytes));
    ASSERT_TRUE(back);
    EXPECT_EQ(back.value(), bytes);
  }
}

}  // namespace
}  // namespace ov

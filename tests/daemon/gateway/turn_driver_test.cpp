/*
 * Checks two gateway helpers. The first reads the runs API base URL and key from environment
 * variables through an injected lookup. The second cuts an answer into pieces of at most 4096
 * bytes without splitting a multi-byte UTF-8 character. Every case uses fixed inputs, so the tests
 * never touch the real environment.
 */
#include "daemon/gateway/turn_driver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace ov::gateway {
namespace {

using ::testing::ElementsAre;

// Builds a lookup over a fixed map. The lambda holds its own copy of the map, so the lookup stays
// valid after the argument is gone. An absent name yields nullopt, while a present but empty value
// yields an empty string; the cases below depend on that difference.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The default base is loopback on port 8642. Trailing slashes are stripped from a URL before the
// port is appended. A URL that is set but empty leaves only ":8000". One leading plus is accepted,
// and so are ports 0 and 65535; out-of-range, signed, doubled-plus, space-led or empty ports fall
// back to 8642. The key is used verbatim, spaces and empty value included, and values carrying
// bytes invalid in UTF-8 are ignored in favour of the defaults.
TEST(RunsApiSettingsTest, FromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string base;
    std::string key;
  } cases[] = {
      {{}, "http://127.0.0.1:8642", "MoonSaltKite482%"},
      {{{"OSTREL_API_SERVER_URL", "http://runtime.local//"}}, "http://runtime.local:8642", "MoonSaltKite482%"},
      {{{"OSTREL_API_SERVER_URL", ""}, {"OSTREL_API_SERVER_PORT", "+8000"}}, ":8000", "MoonSaltKite482%"},
      {{{"OSTREL_API_SERVER_PORT", "0"}}, "http://127.0.0.1:0", "MoonSaltKite482%"},
      {{{"OSTREL_API_SERVER_PORT", "65535"}}, "http://127.0.0.1:65535", "MoonSaltKite482%"},
      {{{"OSTREL_API_SERVER_PORT", "70000"}}, "http://127.0.0.1:8642", "MoonSaltKite482%"},
      {{{"OSTREL_API_SERVER_PORT", " 8000"}}, "http://127.0.0.1:8642", "MoonSaltKite482%"},
      {{{"OSTREL_API_SERVER_PORT", "++8000"}}, "http://127.0.0.1:8642", "MoonSaltKite482%"},
      {{{"OSTREL_API_SERVER_PORT", "-1"}}, "http://127.0.0.1:8642", "MoonSaltKite482%"},
      {{{"OSTREL_API_SERVER_PORT", ""}}, "http://127.0.0.1:8642", "MoonSaltKite482%"},
      {{{"OSTREL_API_SERVER_KEY", " own key "}}, "http://127.0.0.1:8642", " own key "},
      {{{"OSTREL_API_SERVER_KEY", ""}}, "http://127.0.0.1:8642", ""},
      {{{"OSTREL_API_SERVER_KEY", "bad\xff"}, {"OSTREL_API_SERVER_URL", "http://x\xfe"}},
       "http://127.0.0.1:8642",
       "MoonSaltKite482%"},
  };
  for (const auto& c : cases) {
    RunsApiSettings s = read_runs_api_settings(env_of(c.env));
    // The env map is printed with each failure so that a failing case can be told apart from the
    // others in the table.
    EXPECT_EQ(s.base, c.base) << ::testing::PrintToString(c.env);
    EXPECT_EQ(s.key, c.key) << ::testing::PrintToString(c.env);
  }
}

TEST(AnswerChunksTest, PiecesOfAtMost4096BytesNeverSplitACharacter) {
  EXPECT_TRUE(split_answer_into_chunks("").empty());
  // The 10000 bytes split as 4096 + 4096 + 1808.
  auto ascii = split_answer_into_chunks(std::string(10000, 'a'));
  ASSERT_EQ(ascii.size(), 3u);
  EXPECT_EQ(ascii[0].size(), 4096u);
  EXPECT_EQ(ascii[1].size(), 4096u);
  EXPECT_EQ(ascii[2].size(), 1808u);

  // "€" (3 bytes) starting at byte 4095: the first piece ends before it.
  std::string euro = std::string(4095, 'a') + "\xE2\x82\xAC" + "b";
  auto pieces = split_answer_into_chunks(euro);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], std::string(4095, 'a'));
  EXPECT_EQ(pieces[1], "\xE2\x82\xAC" "b");

  // Exactly at the boundary, and a four-byte character ending on it.
  EXPECT_THAT(split_answer_into_chunks(std::string(4096, 'a')), ElementsAre(std::string(4096, 'a')));
  // The 4092 ASCII bytes plus the 4-byte character fill the first piece exactly, so only the
  // trailing z spills into a second piece.
  std::string emoji = std::string(4092, 'a') + "\xF0\x9F\x98\x80" + "z";
  auto e = split_answer_into_chunks(emoji);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].size(), 4096u);
  EXPECT_EQ(e[1], "z");
}

}  // namespace
}  // namespace ov::gateway

// The strict reader: its messages, number rules, nesting limit, trailing text and UTF-8.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json/record.hpp"
#include "common/json/test_records.hpp"

namespace ov::json::test {
namespace {

// A reply object: the given members first, then every required key not among them.
std::string reply_with(const std::string& members) {
  // The given members come first and each missing required key is appended after them, so
  // reply_with(R"("deviceId":"a")") yields
  // {"deviceId":"a","acceptedAtIso":"t","queuedJobCount":1,"progressPercent":2,"byteCount":3};
  // column numbers in the expected messages are counted on that exact text.
  std::string out = "{" + members;
  // Each default is valid for its field, so a case fails only on the part it passes in.
  const std::pair<const char*, const char*> defaults[] = {{"deviceId", "\"d\""},
                                                          {"acceptedAtIso", "\"t\""},
                                                          {"queuedJobCount", "1"},
                                                          {"progressPercent", "2"},
                                                          {"byteCount", "3"}};
  for (const auto& [key, value] : defaults) {
    // A key already named in the members is not appended, which lets a case give a required key a
    // bad value or repeat it; the check is a plain text search for the quoted key, so it also
    // matches that text inside a value.
    if (members.find(std::string("\"") + key + "\"") != std::string::npos) continue;
    if (out.size() > 1) out += ",";
    out += std::string("\"") + key + "\":" + value;
  }
  return out + "}";
}

// The display text of the stream reader's error, or "ok".
template <class T>
std::string stream_error(const std::string& text) {
  // from_text reads the text directly into T in one pass; its errors carry the line and column
  // where reading stopped.
  auto r = from_text<T>(text);
  return r ? "ok" : r.error().display();
}

// Runs the same check through the two-step path: parse builds a Node tree, then from_node maps it
// onto T.
template <class T>
std::string buffered_error(const std::string& text) {
  auto node = parse(text);
  // Syntax errors are prefixed with "parse: " so a failure in the tree stage can be told apart
  // from one in the mapping stage.
  if (!node) return "parse: " + node.error().display();
  auto r = from_node<T>(node.value());
  return r ? "ok" : r.error().display();
}

// One input text and the exact display text expected for it, or "ok".
struct Case {
  std::string text;
  std::string expected;
};

// The stream reader stops at the first problem: a missing field is reported at the closing brace,
// a duplicate at the colon after the repeated key, and a value error where that value ends, as
// with null ending at column 16.
TEST(JsonReaderTest, ReplyMessages) {
  // In the trailing-text cases the reply ends with } at column 89, so the stray x after a space
  // sits at column 91 and a second {} starts at 90. Numbers past the u64 range and -0 read as
  // floating point, so they fail as a wrong type rather than a wrong value, and 1e3 is shown as
  // 1000.0.
  const std::vector<Case> cases = {
      // Missing fields: the first missing one in declared order, after the closing brace.
      {"{}", "missing field `deviceId` at line 1 column 2"},
      {R"({"queuedJobCount":1,"byteCount":2})", "missing field `deviceId` at line 1 column 34"},
      {R"({"deviceId":"d","byteCount":2})", "missing field `acceptedAtIso` at line 1 column 30"},
      // A key that differs only in case is unknown and skipped.
      {R"({"DeviceId":"d","acceptedAtIso":"t","queuedJobCount":1,"progressPercent":2,"byteCount":3})",
       "missing field `deviceId` at line 1 column 89"},
      // Duplicates, also after null and also for optional and defaulted fields.
      {reply_with(R"("deviceId":"a","deviceId":"a")"), "duplicate field `deviceId` at line 1 column 27"},
      {reply_with(R"("deviceId":"a","operationId":null,"operationId":"x")"),
       "duplicate field `operationId` at line 1 column 49"},
      {reply_with(R"("deviceId":"a","append":false,"append":false)"), "duplicate field `append` at line 1 column 40"},
      // Null only where optional.
      {reply_with(R"("deviceId":null)"), "invalid type: null, expected a string at line 1 column 16"},
      {reply_with(R"("deviceId":"a","append":null)"), "invalid type: null, expected a boolean at line 1 column 29"},
      {reply_with(R"("deviceId":"a","profileId":null)"), "invalid type: null, expected a string at line 1 column 32"},
      {reply_with(R"("deviceId":"a","operationId":null,"payload":null)"), "ok"},
      // Unknown keys of any kind and nesting are skipped.
      {reply_with(R"("deviceId":"a","x":{"y":[1,2.5e3,{"z":null}],"w":"\u00e9"},"v":[[]])"), "ok"},
      // Not an object or an array.
      {"5", "invalid type: integer `5`, expected struct Reply at line 1 column 1"},
      {"\"abc\"", "invalid type: string \"abc\", expected struct Reply at line 1 column 5"},
      {"null", "invalid type: null, expected struct Reply at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct Reply at line 1 column 4"},
      // Array form: the first five are required, the rest may be left off; more than all fails.
      {R"(["d","t",1,2,3])", "ok"},
      {R"(["d","t",1,2,3,null,true,"p",{"a":1}])", "ok"},
      {R"(["d","t",1,2])", "invalid length 4, expected struct Reply with 9 elements at line 1 column 13"},
      {R"([])", "invalid length 0, expected struct Reply with 9 elements at line 1 column 2"},
      {R"(["d","t",1,2,3,null,true,"p",null,5])", "trailing characters at line 1 column 34"},
      // Integer ranges.
      {reply_with(R"("deviceId":"a","queuedJobCount":4294967295)"), "ok"},
      {reply_with(R"("deviceId":"a","queuedJobCount":4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 43"},
      {reply_with(R"("deviceId":"a","queuedJobCount":-1)"), "invalid value: integer `-1`, expected u32 at line 1 column 35"},
      {reply_with(R"("deviceId":"a","queuedJobCount":2.0)"),
       "invalid type: floating point `2.0`, expected u32 at line 1 column 36"},
      {reply_with(R"("deviceId":"a","queuedJobCount":1e3)"),
       "invalid type: floating point `1000.0`, expected u32 at line 1 column 36"},
      {reply_with(R"("deviceId":"a","queuedJobCount":"12")"),
       "invalid type: string \"12\", expected u32 at line 1 column 37"},
      {reply_with(R"("deviceId":"a","progressPercent":-2147483648)"), "ok"},
      {reply_with(R"("deviceId":"a","progressPercent":2147483647)"), "ok"},
      {reply_with(R"("deviceId":"a","progressPercent":2147483648)"),
       "invalid value: integer `2147483648`, expected i32 at line 1 column 44"},
      {reply_with(R"("deviceId":"a","progressPercent":-2147483649)"),
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 45"},
      {reply_with(R"("deviceId":"a","byteCount":18446744073709551615)"), "ok"},
      {reply_with(R"("deviceId":"a","byteCount":18446744073709551616)"),
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 48"},
      {reply_with(R"("deviceId":"a","byteCount":-0)"), "invalid type: floating point `-0.0`, expected u64 at line 1 column 30"},
      // Trailing text.
      {reply_with(R"("deviceId":"a")") + " \t\r\n ", "ok"},
      {reply_with(R"("deviceId":"a")") + " x", "trailing characters at line 1 column 91"},
      {reply_with(R"("deviceId":"a")") + "{}", "trailing characters at line 1 column 90"},
      // Syntax.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{\"deviceId\":\"a\",}", "trailing comma at line 1 column 17"},
      {"{\"deviceId\":\"a\"", "EOF while parsing an object at line 1 column 15"},
      {"{\"deviceId\" \"a\"}", "expected `:` at line 1 column 13"},
      {"{deviceId:1}", "key must be a string at line 1 column 2"},
      {"{\"deviceId\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
      {"{\"deviceId\":\"\\x\"}", "invalid escape at line 1 column 15"},
      {"{\"deviceId\":\"\\ud800\"}", "lone leading surrogate in hex escape at line 1 column 19"},
      {"{\"deviceId\":01}", "invalid number at line 1 column 14"},
      {"{\"deviceId\":tru}", "expected ident at line 1 column 16"},
      {"{\"a\":1e999}", "number out of range at line 1 column 10"},
      // Positions count lines.
      {"{\n  \"deviceId\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 15"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stream_error<Reply>(c.text), c.expected) << c.text;
  }
}

// The buffered reader keeps the rules but reports elsewhere: the duplicate at column 30, where the
// second "a" ends, not 27; and for ten array elements it counts them all and reports at the
// closing bracket, column 36, where the stream reader stops at the comma after the ninth, column
// 34.
TEST(JsonReaderTest, BufferedReaderKeepsTheRulesAndCountsLongArrays) {
  const std::vector<Case> cases = {
      {"{}", "missing field `deviceId` at line 1 column 2"},
      {reply_with(R"("deviceId":"a","deviceId":"a")"), "duplicate field `deviceId` at line 1 column 30"},
      {reply_with(R"("deviceId":"a","queuedJobCount":-1)"), "invalid value: integer `-1`, expected u32 at line 1 column 35"},
      {R"(["d","t",1,2])", "invalid length 4, expected struct Reply with 9 elements at line 1 column 13"},
      {R"(["d","t",1,2,3,null,true,"p",null,5])", "invalid length 10, expected 9 elements in sequence at line 1 column 36"},
      {R"(["d","t",1,2,3,null,true,"p",null])", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buffered_error<Reply>(c.text), c.expected) << c.text;
  }
  // One field: the singular.
  struct One {
    std::string a;
    static constexpr auto json_fields() { return record("One", field("a", &One::a)); }
  };
  // The two-element array is reported at its closing bracket, column 9.
  EXPECT_EQ(buffered_error<One>(R"(["x","y"])"), "invalid length 2, expected 1 element in sequence at line 1 column 9");
}

// from_value works on an nlohmann::json already built, so no text position exists and messages end
// without the line and column suffix; the number rules still hold, so 2.0 is refused for a u32
// while 7 is accepted.
TEST(JsonReaderTest, BufferedReaderFromGenericValueHasNoPosition) {
  auto j = nlohmann::json::parse(R"({"deviceId":"a","acceptedAtIso":"t","queuedJobCount":2.0,"progressPercent":1,"byteCount":1})");
  auto r = from_value<Reply>(Value(j));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid type: floating point `2.0`, expected u32");
  j["queuedJobCount"] = 7;
  auto ok = from_value<Reply>(Value(j));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok.value().queued, 7u);
  j["queuedJobCount"] = -7;
  EXPECT_EQ(from_value<Reply>(Value(j)).error().display(), "invalid value: integer `-7`, expected u32");
}

// Escapes in a string are decoded into UTF-8 bytes, surrogate pairs included, and absent optional
// and defaulted fields come back empty or false.
TEST(JsonReaderTest, ReadsValuesAndDefaults) {
  auto r = from_text<Reply>(reply_with(R"("deviceId":"d\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","payload":{"b":1,"a":[true,null]})"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r.value().device_id, "d\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(r.value().accepted_at, "t");
  EXPECT_FALSE(r.value().operation_id);
  EXPECT_FALSE(r.value().append);
  EXPECT_EQ(r.value().profile, "");
  ASSERT_TRUE(r.value().payload);
  // The payload keeps its full value, but its dump lists keys in sorted order, "a" before "b", not
  // in input order.
  EXPECT_EQ(r.value().payload->dump(), R"({"a":[true,null],"b":1})");

  // In the array form the sixth and seventh elements fill operationId and append by declared
  // position, and the negative fourth element fills the signed progress field.
  auto arr = from_text<Reply>(R"(["d","t",1,-2,3,"op",true])");
  ASSERT_TRUE(arr) << arr.error().display();
  EXPECT_EQ(arr.value().operation_id, "op");
  EXPECT_TRUE(arr.value().append);
  EXPECT_EQ(arr.value().progress, -2);
}

// Builds `levels` nested arrays inside the payload field; the reply object is level 1.
std::string nested_reply(std::size_t levels) {
  // levels - 1 brackets because the reply object itself is the first level; nested_reply(128) puts
  // 127 opening brackets after the 26-character {"deviceId":"a","payload":, so they sit at columns
  // 27 to 153.
  std::string inner(levels - 1, '[');
  inner += std::string(levels - 1, ']');
  return reply_with(R"("deviceId":"a","payload":)" + inner);
}

TEST(JsonReaderTest, NestingLimit) {
  EXPECT_EQ(stream_error<Reply>(nested_reply(127)), "ok");
  // Depth 128 fails at the 127th bracket, column 153, which is the 128th level once the object is
  // counted; 127 levels in all are allowed.
  EXPECT_EQ(stream_error<Reply>(nested_reply(128)), "recursion limit exceeded at line 1 column 153");
  // Skipped unknown values count too.
  std::string deep = "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  // The five-character prefix {"x": puts the 127th bracket at column 132, so an unknown key's
  // skipped value is held to the same depth.
  EXPECT_EQ(stream_error<Reply>(deep), "recursion limit exceeded at line 1 column 132");
  // parse alone has no enclosing object, so 127 bare arrays pass and the 128th opening bracket
  // fails at column 128.
  EXPECT_TRUE(parse(std::string(127, '[') + std::string(127, ']')));
  EXPECT_EQ(parse(std::string(128, '[') + std::string(128, ']')).error().display(),
            "recursion limit exceeded at line 1 column 128");
}

// Each sequence is checked twice: directly by is_valid_utf8 behind a valid prefix, and inside a
// string value, where only the message is compared and not its position.
TEST(JsonReaderTest, RefusesInvalidUtf8InText) {
  for (std::string bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xFF", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8("ok" + bad)) << testing::PrintToString(bad);
    auto r = from_text<Reply>(reply_with("\"deviceId\":\"" + bad + "\""));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid unicode code point");
  }
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 and a long ascii tail"));
}

// An enumeration reads either as its text or as a map with exactly one key, that text, whose value
// must be null; matching is exact, so "Red" is unknown.
TEST(JsonReaderTest, EnumerationForms) {
  struct Holder {
    Color color = Color::red;
    static constexpr auto json_fields() { return record("Holder", field("color", &Holder::color)); }
  };
  const std::vector<Case> cases = {
      {R"({"color":"dark-blue"})", "ok"},
      {R"({"color":{"dark-blue":null}})", "ok"},
      {R"({"color":"Red"})", "unknown variant `Red`, expected `red` or `dark-blue` at line 1 column 14"},
      {R"({"color":{"blue":null}})", "unknown variant `blue`, expected `red` or `dark-blue` at line 1 column 17"},
      {R"({"color":{"red":1}})", "invalid type: integer `1`, expected unit variant at line 1 column 17"},
      {R"({"color":{"red":null,"x":null}})", "invalid length 2, expected map with a single key at line 1 column 25"},
      {R"({"color":null})", "invalid type: null, expected string or map at line 1 column 13"},
      {R"({"color":3})", "invalid type: integer `3`, expected string or map at line 1 column 10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stream_error<Holder>(c.text), c.expected) << c.text;
  }
  auto r = from_text<Holder>(R"({"color":{"dark-blue":null}})");
  EXPECT_EQ(r.value().color, Color::dark_blue);
  EXPECT_EQ(enum_text(Color::dark_blue), "dark-blue");
}

// Entry picks its alternative from the kind member, which may come last; the array form puts the
// tag first and the fields after it in declared order. An unknown turn_id is skipped, so job_id is
// still missing at the closing brace, column 70.
TEST(JsonReaderTest, TaggedVariants) {
  // The unknown tag is reported where its string ends, column 20, and a duplicate line inside the
  // nested request is caught too.
  const std::vector<Case> cases = {
      {R"({"device_id":"d","request":{"chip":"c","line":1},"queued_at_unix":5,"kind":"telemetry"})", "ok"},
      {R"(["job-status",1,"d","j"])", "ok"},
      {R"({"kind":"Job-status","queued_at_unix":1,"device_id":"d","job_id":"j"})",
       "unknown variant `Job-status`, expected `telemetry` or `job-status` at line 1 column 20"},
      {R"({"queued_at_unix":1,"device_id":"d","job_id":"j"})", "missing field `kind` at line 1 column 49"},
      {R"({"kind":"job-status","kind":"job-status","queued_at_unix":1,"device_id":"d","job_id":"j"})",
       "duplicate field `kind` at line 1 column 28"},
      {R"({"kind":"job-status","queued_at_unix":1,"device_id":"d","turn_id":"t"})",
       "missing field `job_id` at line 1 column 70"},
      {R"({"kind":"telemetry","queued_at_unix":1,"device_id":"d","request":{"chip":"c","line":1,"line":2}})",
       "duplicate field `line` at line 1 column 93"},
      {R"({"kind":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stream_error<Entry>(c.text), c.expected) << c.text;
  }
}

// The node tree keeps every member in input order, duplicates included, and find returns the first
// match, so "b" gives 1; an integer past u64 becomes floating.
TEST(JsonReaderTest, ParsedNodeKeepsOrderDuplicatesAndEndPositions) {
  auto n = parse("{\"b\": 1,\n \"a\": [true, -2, 2.5, 18446744073709551616],\n \"b\": \"x\"}");
  ASSERT_TRUE(n) << n.error().display();
  const Node& root = n.value();
  ASSERT_EQ(root.members.size(), 3u);
  EXPECT_EQ(root.members[0].key, "b");
  EXPECT_EQ(root.members[2].key, "b");
  EXPECT_EQ(root.count("b"), 2u);
  EXPECT_EQ(root.find("b")->u, 1u);
  const Node& a = root.members[1].value;
  EXPECT_EQ(a.items[0].kind, NodeKind::boolean);
  EXPECT_EQ(a.items[1].kind, NodeKind::signed_int);
  EXPECT_EQ(a.items[2].kind, NodeKind::floating);
  EXPECT_EQ(a.items[3].kind, NodeKind::floating);
  EXPECT_EQ(a.line, 2u);
  EXPECT_EQ(a.column, 43u);
  EXPECT_EQ(root.line, 3u);
  EXPECT_EQ(root.column, 10u);
  // The generic value keeps the later of two equal keys.
  EXPECT_EQ(to_value(root).dump(), R"({"a":[true,-2,2.5,1.8446744073709552e+19],"b":"x"})");
}

}  // namespace
}  // namespace ov::json::test

// The writers: absent rules, key order, escaping, the pretty layout, the value form, and
// the round trip through both readers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json/record.hpp"
#include "common/json/test_records.hpp"

namespace ov::json::test {
namespace {

Request full_request() {
  // Fills every Request field. The content mixes each kind of character the writer must escape
  // with control bytes, DEL and valid two- and three-byte UTF-8. The settings keys differ only by
  // case and are inserted out of order. The second pin has a negative line and no consumer, and
  // extra_pins is present but empty.
  Request r;
  r.content = "quote \" backslash \\ slash / line\nfeed tab\t cr\r bs\b ff\f ctl\x01 esc\x1b del\x7f \xC3\xA9\xE2\x82\xAC";
  r.sequence = -3;
  r.is_final = true;
  r.run_id = "run-1";
  r.count = 7;
  r.pins = {Pin{"gpiochip0", 4, "led"}, Pin{"gpiochip1", -1, std::nullopt}};
  r.choices = {"yes", "no"};
  // The expected text lists these as Alpha, alpha, zeta: byte order, where uppercase letters sort
  // before lowercase ones.
  r.settings = {{"zeta", "1"}, {"Alpha", "2"}, {"alpha", "3"}};
  r.extra_pins = std::vector<Pin>{};
  r.approval_only = true;
  r.color = Color::dark_blue;
  r.tint = Color::red;
  return r;
}

// A default Request writes an unset count as null but leaves out every other unset optional (run
// id, choices, extra pins, approval flag, tint). The color, which is not optional, still comes out
// as its default.
TEST(JsonWriterTest, AbsentRulesInCompactForm) {
  Request empty;
  EXPECT_EQ(to_compact(empty),
            R"({"content":"","sequence":0,"isFinal":false,"count":null,"pins":[],"settings":{},"color":"red"})");
  // Setting count to 0 turns the null into 0, and a one-element choices list appears in its
  // declared place between pins and settings.
  Request some;
  some.count = 0;
  some.extra_pins = std::vector<Pin>{};  // present but empty: omitted applies to none only
  some.choices = {"a"};
  EXPECT_EQ(to_compact(some),
            R"({"content":"","sequence":0,"isFinal":false,"count":0,"pins":[],"choices":["a"],"settings":{},)"
            R"("extraPins":[],"color":"red"})");
}

TEST(JsonWriterTest, EscapesAndKeyOrder) {
  std::string expected =
      R"({"content":"quote \" backslash \\ slash / line\nfeed tab\t cr\r bs\b ff\f ctl\u0001 esc\u001b del)"
      "\x7f \xC3\xA9\xE2\x82\xAC"
      R"(","sequence":-3,"isFinal":true,"ostrelRunId":"run-1","count":7,)"
      R"("pins":[{"chip":"gpiochip0","line":4,"consumer":"led"},{"chip":"gpiochip1","line":-1}],)"
      R"("choices":["yes","no"],"settings":{"Alpha":"2","alpha":"3","zeta":"1"},"extraPins":[],)"
      R"("approvalOnly":true,"color":"dark-blue","tint":"red"})";
  // Checking the expected text against nlohmann's ordered_json dump shows the writer produces the
  // same bytes as that library for identical content.
  EXPECT_EQ(to_compact(full_request()), expected);
  // The same bytes as nlohmann's own dump of the same document.
  EXPECT_EQ(nlohmann::ordered_json::parse(expected).dump(), expected);
}

// The pretty form is fixed as nlohmann's dump(2) of the compact text, so both writers must agree
// on content and differ only in layout.
TEST(JsonWriterTest, PrettyLayoutMatchesDumpTwo) {
  Request r = full_request();
  std::string pretty = to_pretty(r);
  EXPECT_EQ(pretty, nlohmann::ordered_json::parse(to_compact(r)).dump(2));
  // A pin with no consumer shows the two-space indent per level, and that the absent consumer is
  // omitted in pretty form too.
  Pin pin{"c", 1, std::nullopt};
  EXPECT_EQ(to_pretty(pin), "{\n  \"chip\": \"c\",\n  \"line\": 1\n}");
  // Inside a larger document two levels deep.
  EXPECT_EQ(to_pretty(pin, 2), "{\n      \"chip\": \"c\",\n      \"line\": 1\n    }");
  // Empty arrays and objects stay on one line as [] and {} rather than opening an indented block.
  Request empty;
  EXPECT_EQ(to_pretty(empty),
            "{\n  \"content\": \"\",\n  \"sequence\": 0,\n  \"isFinal\": false,\n  \"count\": null,\n"
            "  \"pins\": [],\n  \"settings\": {},\n  \"color\": \"red\"\n}");
}

// Unlike to_compact, which keeps declaration order, to_value builds a generic Value whose object
// keys sort by bytes. So approvalOnly precedes choices, and a pin's consumer precedes line.
TEST(JsonWriterTest, ValueFormSortsKeysByBytes) {
  Value v = to_value(full_request());
  std::string text = v.dump();
  EXPECT_LT(text.find("\"approvalOnly\""), text.find("\"choices\""));
  EXPECT_LT(text.find("\"isFinal\""), text.find("\"ostrelRunId\""));
  EXPECT_EQ(to_value(Pin{"c", 1, "x"}).dump(), R"({"chip":"c","consumer":"x","line":1})");
  EXPECT_EQ(to_value(Color::dark_blue).dump(), R"("dark-blue")");
}

// The payload text repeats turnId; only the later "y" survives into the Value, and its former
// position does not matter. Writing the Value sorts keys at every depth while keeping array order
// and the numbers as given.
TEST(JsonWriterTest, JsonValueFieldsComeOutWithSortedKeys) {
  auto r = from_text<Reply>(
      R"({"deviceId":"d","acceptedAtIso":"t","queuedJobCount":1,"progressPercent":2,"byteCount":3,)"
      R"("payload":{"turnId":"x","approvalOnly":true,"nested":{"b":[1,-2,2.5],"a":null},"turnId":"y"}})");
  ASSERT_TRUE(r) << r.error().display();
  // A local record with a single Value field. json_fields() describes it to the writers, so a
  // Value can be tested as a member of a record.
  struct Holder {
    Value v;
    static constexpr auto json_fields() { return record("Holder", field("v", &Holder::v)); }
  };
  // payload is optional in Reply; the ASSERT above guarantees the parse succeeded, but
  // dereferencing still relies on the payload having been present.
  Holder h{*r.value().payload};
  EXPECT_EQ(to_compact(h), R"({"v":{"approvalOnly":true,"nested":{"a":null,"b":[1,-2,2.5]},"turnId":"y"}})");
  // nlohmann::json (not ordered_json) sorts object keys, so its dump(2) matches the writer only
  // because Value fields come out sorted.
  EXPECT_EQ(to_pretty(h), nlohmann::json::parse(to_compact(h)).dump(2));
  // A parsed node written back keeps its members as they came.
  auto node = parse(R"({"b":1,"a":[{"y":null,"x":"\u00e9"}],"b":2})");
  ASSERT_TRUE(node);
  Writer w(Writer::Style::compact);
  write(w, node.value());
  EXPECT_EQ(w.take_text(), "{\"b\":1,\"a\":[{\"y\":null,\"x\":\"\xC3\xA9\"}],\"b\":2}");
}

// Each ill-formed run becomes one U+FFFD (EF BF BD): the lone FF byte gives one replacement, and
// the truncated E2 82 sequence gives one more.
TEST(JsonWriterTest, InvalidUtf8IsReplaced) {
  Pin pin{"a\xFF" "b\xE2\x82" "c", 0, std::nullopt};
  EXPECT_EQ(to_compact(pin), "{\"chip\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\",\"line\":0}");
}

// For both a full and a default Request, and for both compact and pretty text, the tree reader
// (parse then from_node) and the streaming reader (from_text) must each rebuild an equal Request.
TEST(JsonWriterTest, RoundTripThroughBothReaders) {
  for (const Request& r : {full_request(), Request{}}) {
    for (const std::string& text : {to_compact(r), to_pretty(r)}) {
      auto node = parse(text);
      ASSERT_TRUE(node) << node.error().display();
      auto back = from_node<Request>(node.value());
      ASSERT_TRUE(back) << back.error().display();
      EXPECT_EQ(back.value(), r);
      auto streamed = from_text<Request>(text);
      ASSERT_TRUE(streamed) << streamed.error().display();
      EXPECT_EQ(streamed.value(), r);
    }
    // Parsing compact and pretty text to equal nodes shows that white space is the only difference
    // between the two layouts.
    EXPECT_EQ(parse(to_compact(r)).value(), parse(to_pretty(r)).value());
    // The generic Value path must round trip as well, even though it reorders keys.
    auto from_generic = from_value<Request>(to_value(r));
    ASSERT_TRUE(from_generic) << from_generic.error().display();
    EXPECT_EQ(from_generic.value(), r);
  }
}

// Each entry is a variant written with its "kind" tag first, followed by its own snake_case
// fields. The retry map comes out sorted by key, so the job-status key precedes the telemetry key
// despite being inserted second. An absent lastError is written as null, not omitted.
TEST(JsonWriterTest, OutboxShapeRoundTrip) {
  Outbox box;
  box.entries.push_back(Entry{JobEntry{10, "dev-01", "job-17"}});
  box.entries.push_back(Entry{TelemetryEntry{70, "dev-01", Pin{"c", 3, std::nullopt}}});
  // The retry map is keyed by arbitrary strings, here a kind and identifiers joined by colons.
  box.retry["telemetry:dev-01"] = Retry{2, "Queued after cloud write failure."};
  box.retry["job-status:dev-01:job-17"] = Retry{1, std::nullopt};
  std::string text = to_pretty(box);
  EXPECT_EQ(text,
            "{\n  \"version\": 1,\n  \"entries\": [\n    {\n      \"kind\": \"job-status\",\n"
            "      \"queued_at_unix\": 10,\n      \"device_id\": \"dev-01\",\n      \"job_id\": \"job-17\"\n"
            "    },\n    {\n      \"kind\": \"telemetry\",\n      \"queued_at_unix\": 70,\n"
            "      \"device_id\": \"dev-01\",\n      \"request\": {\n        \"chip\": \"c\",\n"
            "        \"line\": 3\n      }\n    }\n  ],\n  \"retry\": {\n"
            "    \"job-status:dev-01:job-17\": {\n      \"attempts\": 1,\n      \"lastError\": null\n    },\n"
            "    \"telemetry:dev-01\": {\n      \"attempts\": 2,\n"
            "      \"lastError\": \"Queued after cloud write failure.\"\n    }\n  }\n}");
  // Reading the pretty text back must give an equal Outbox, including the variant kinds and the
  // null lastError.
  auto back = from_text<Outbox>(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back.value(), box);
  // version is written even for an empty box, and the empty entries and retry containers stay
  // inline.
  Outbox empty;
  EXPECT_EQ(to_pretty(empty), "{\n  \"version\": 1,\n  \"entries\": [],\n  \"retry\": {}\n}");
  // A retry map given twice the same member keeps the later record; a null map fails.
  auto twice = from_text<Outbox>(R"({"version":1,"entries":[],"retry":{"k":{"attempts":1},"k":{"attempts":2}}})");
  ASSERT_TRUE(twice) << twice.error().display();
  EXPECT_EQ(twice.value().retry.at("k").attempts, 2u);
  // A null map is rejected with a type error; it is not treated as an empty map.
  EXPECT_EQ(from_text<Outbox>(R"({"version":1,"entries":[],"retry":null})").error().message,
            "invalid type: null, expected a map");
}

}  // namespace
}  // namespace ov::json::test

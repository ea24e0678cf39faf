/*
 * Checks the two compile payload readers, read_compile_agent_payload and
 * read_compile_application_payload, which turn a claimed job's JSON payload into typed structs or
 * into an error whose display text is matched word for word. Each job is built with the
 * compile_job fixture, so the text "absent" and JSON null both reach a reader as a job with no
 * payload. The cases cover missing and wrongly typed fields, positional array forms of the wrong
 * length, optional keys that are absent or null, and unknown keys. Further tests show that reading
 * leaves the job's payload as it was, that source_list_json prints sources in declared field order
 * with nulls, and which names usable_as_path_component accepts.
 */
#include "daemon/jobs/compile_payloads.hpp"

#include <gtest/gtest.h>

#include "daemon/jobs/compile_fixtures.hpp"

namespace ov::jobs {
namespace {

using test::compile_job;

// kind picks which reader runs, payload goes through compile_job, and error is the exact display
// text expected.
struct PayloadCase {
  const char* name;
  const char* kind;
  std::string payload;
  std::string error;
};

// Nine positional elements in the struct's field order, with null in the two optional slots; this
// must read equal to kMinimalAgentPayload.
const std::string kAgentArray9 = R"(["a1", "Helper", null, null, "helper", "", "", [], []])";

// Every row must fail; the text starts with the job kind and then reads either "payload was
// missing" or "payload was invalid: " followed by the decoder's message.
TEST(CompilePayloads, ReadFailuresCarryTheirTexts) {
  // This session source lacks only updatedAtIso, and it is spliced into an otherwise complete
  // agent payload.
  const std::string session = R"({"sessionId": "s", "title": "t", "sourceKind": "k", "state": "x"})";
  // The array rows show both length messages: 8 of 9 elements names the struct and its count,
  // while 10 only says fewer elements were expected; the nested rows show the same for a 5-element
  // session source with 4 and 6 elements.
  const std::vector<PayloadCase> cases = {
      {"agent absent", "compile-agent", "absent", "compile-agent job payload was missing"},
      {"agent null", "compile-agent", "null", "compile-agent job payload was missing"},
      {"application absent", "compile-application", "absent", "compile-application job payload was missing"},
      {"agent without agentPath", "compile-agent",
       R"({"agentId": "a", "agentName": "n", "agentSlug": "s", "builderPrompt": "", "sessionSources": [],
           "applicationSources": []})",
       "compile-agent job payload was invalid: missing field `agentPath`"},
      {"agent without applicationSources", "compile-agent",
       R"({"agentId": "a", "agentName": "n", "agentSlug": "s", "agentPath": "", "builderPrompt": "",
           "sessionSources": []})",
       "compile-agent job payload was invalid: missing field `applicationSources`"},
      {"application without projectPath", "compile-application",
       R"({"applicationId": "a", "applicationName": "n", "projectSlug": "s", "builderPrompt": "",
           "sessionSources": []})",
       "compile-application job payload was invalid: missing field `projectPath`"},
      {"array form one short", "compile-agent", R"(["a1", "Helper", null, null, "helper", "", "", []])",
       "compile-agent job payload was invalid: invalid length 8, expected struct CompileAgentJobPayload with 9 "
       "elements"},
      {"array form one over", "compile-agent", R"(["a1", "Helper", null, null, "helper", "", "", [], [], 1])",
       "compile-agent job payload was invalid: invalid length 10, expected fewer elements in array"},
      {"nested array form over", "compile-application",
       R"({"applicationId": "a", "applicationName": "n", "projectSlug": "s", "projectPath": "", "builderPrompt": "",
           "sessionSources": [["s", "t", null, "x", "now", "extra"]]})",
       "compile-application job payload was invalid: invalid length 6, expected fewer elements in array"},
      {"nested array form short", "compile-application",
       R"({"applicationId": "a", "applicationName": "n", "projectSlug": "s", "projectPath": "", "builderPrompt": "",
           "sessionSources": [["s", "t", null, "x"]]})",
       "compile-application job payload was invalid: invalid length 4, expected struct "
       "CompileApplicationSessionSourcePayload with 5 elements"},
      {"session source without updatedAtIso", "compile-agent",
       R"({"agentId": "a", "agentName": "n", "agentSlug": "s", "agentPath": "", "builderPrompt": "",
           "sessionSources": [)" + session + R"(], "applicationSources": []})",
       "compile-agent job payload was invalid: missing field `updatedAtIso`"},
      {"name is a number", "compile-agent",
       R"({"agentId": "a", "agentName": 5, "agentSlug": "s", "agentPath": "", "builderPrompt": "",
           "sessionSources": [], "applicationSources": []})",
       "compile-agent job payload was invalid: invalid type: integer `5`, expected a string"},
      {"optional of the wrong type", "compile-application",
       R"({"applicationId": "a", "applicationName": "n", "projectSlug": "s", "projectPath": "", "theme": true,
           "builderPrompt": "", "sessionSources": []})",
       "compile-application job payload was invalid: invalid type: boolean `true`, expected a string"},
      {"list is an object", "compile-application",
       R"({"applicationId": "a", "applicationName": "n", "projectSlug": "s", "projectPath": "", "builderPrompt": "",
           "sessionSources": {}})",
       "compile-application job payload was invalid: invalid type: map, expected a sequence"},
      {"payload is a string", "compile-agent", R"("text")",
       "compile-agent job payload was invalid: invalid type: string \"text\", expected struct CompileAgentJobPayload"},
      {"source is a number", "compile-agent",
       R"({"agentId": "a", "agentName": "n", "agentSlug": "s", "agentPath": "", "builderPrompt": "",
           "sessionSources": [], "applicationSources": [3]})",
       "compile-agent job payload was invalid: invalid type: integer `3`, expected struct "
       "CompileAgentApplicationSourcePayload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto job = compile_job(c.kind, c.payload);
    // The kind string picks the reader, and only the error's display text is compared, not its
    // type.
    const std::string got = std::string(c.kind) == "compile-agent"
                                ? read_compile_agent_payload(job).error().display()
                                : read_compile_application_payload(job).error().display();
    EXPECT_EQ(got, c.error);
  }
}

TEST(CompilePayloads, OptionalsAbsentOrNullAndUnknownKeysIgnored) {
  // With both optionals left out of the payload, each reads as an empty optional.
  auto plain = read_compile_agent_payload(compile_job("compile-agent", test::kMinimalAgentPayload));
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_FALSE(plain->agent_description);
  EXPECT_FALSE(plain->agent_goal);
  EXPECT_TRUE(plain->session_sources.empty());

  // Explicit nulls for both optionals, plus an unknown key holding nested data, must read to the
  // same struct as the minimal payload.
  auto with_nulls = read_compile_agent_payload(compile_job(
      "compile-agent", R"({"agentId": "a1", "agentName": "Helper", "agentGoal": null, "agentDescription": null,
        "agentSlug": "helper", "agentPath": "", "builderPrompt": "", "sessionSources": [],
        "applicationSources": [], "somethingNew": {"deep": [1, 2]}})"));
  ASSERT_TRUE(with_nulls) << with_nulls.error().display();
  // This relies on the payload type's equality operator, so every field takes part in the
  // comparison.
  EXPECT_EQ(*with_nulls, *plain);

  auto array = read_compile_agent_payload(compile_job("compile-agent", kAgentArray9));
  ASSERT_TRUE(array) << array.error().display();
  EXPECT_EQ(*array, *plain);
}

// The reader takes the job by const reference; comparing the dump before and after shows that the
// payload's serialized text did not change.
TEST(CompilePayloads, ReadingLeavesTheJobIntact) {
  const auto job = compile_job("compile-application", test::kFullApplicationPayload);
  const auto before = job.payload->dump();
  auto payload = read_compile_application_payload(job);
  ASSERT_TRUE(payload) << payload.error().display();
  EXPECT_EQ(job.payload->dump(), before);
  EXPECT_EQ(payload->session_sources.size(), 2u);
  // Backticks in the description pass through as they are.
  EXPECT_EQ(payload->description, "Books `rooms` fast");
}

TEST(CompilePayloads, SourceListsInDeclaredOrderWithNulls) {
  // An empty list prints as "[]", with no line breaks.
  EXPECT_EQ(source_list_json(std::vector<CompileAgentSessionSourcePayload>{}), "[]");
  // The fields follow declaration order: sessionId, title, ostrelSessionId, sourceKind,
  // sourceName, state, updatedAtIso; the two nullopt values print as JSON null.
  CompileAgentSessionSourcePayload s{"s2", "Review", std::nullopt, "voice", std::nullopt, "done", "now"};
  // The output has two-space indent and no trailing line feed, and keys keep declaration order
  // instead of being sorted.
  EXPECT_EQ(source_list_json(std::vector{s}), R"([
  {
    "sessionId": "s2",
    "title": "Review",
    "ostrelSessionId": null,
    "sourceKind": "voice",
    "sourceName": null,
    "state": "done",
    "updatedAtIso": "now"
  }
])");
  // The five-field application source type takes the same printing path; only the first 40
  // characters are compared.
  CompileApplicationSessionSourcePayload a{"s1", "T", "o1", "tagged", "then"};
  EXPECT_EQ(source_list_json(std::vector{a, a}).substr(0, 40), "[\n  {\n    \"sessionId\": \"s1\",\n    \"title\"");
}

TEST(CompilePayloads, PathComponentNames) {
  // The rejected names are the empty name, "." and "..", and any name holding a slash, whether in
  // the middle, at the start or at the end.
  for (const char* bad : {"", ".", "..", "a/b", "/abs", "x/"}) EXPECT_FALSE(usable_as_path_component(bad)) << bad;
  // The length is given as 3 so that the embedded NUL is kept in the string instead of ending it.
  EXPECT_FALSE(usable_as_path_component(std::string("a\0b", 3)));
  // Three or more dots, a leading dot, spaces and non-ASCII letters are all allowed.
  for (const char* good : {"a1", "...", ".hidden", "My App", "ü"}) EXPECT_TRUE(usable_as_path_component(good)) << good;
}

}  // namespace
}  // namespace ov::jobs

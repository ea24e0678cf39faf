/*
 * Tests read_managed_mcp_manifest and the JSON forms of the manifest records. The reader has three
 * layers: an outer result for I/O or UTF-8 failure, an optional that is empty for a missing file,
 * and an inner result for parse errors, which carries a message and a line and column. Records
 * read from either objects or positional arrays. Unknown keys are ignored, duplicates are refused,
 * and trailing optional members take defaults. The write side is checked for member order and
 * omitted members.
 */
#include "daemon/agent_config/mcp_records.hpp"

#include <gtest/gtest.h>

#include "daemon/agent_config/mcp_fixture.hpp"

namespace ov::agent_config {
namespace {

// Valid credential and descriptor texts, reused so that each case differs from a good manifest in
// one place.
const std::string kCredential =
    R"({"tokenRef":"mcp-key","encryptedTokenPath":"/s/mcp-a.json","keyPath":"/p/install-secrets.key","algorithm":"XChaCha20-Poly1305"})";
const std::string kDescriptor =
    R"({"id":"a","name":"A","endpoint":"https://a","auth":{"type":"bearer","tokenRef":"mcp-key"},"capabilities":[],"tools":["t"]})";

// A manifest with one server element whose members are `element_members` (without braces).
std::string manifest_with(const std::string& element_members) {
  // Fixed, valid outer members keep each case's fault inside the single server element.
  return R"({"managedBy":"yelt-cloud","updatedAtUnix":5,"servers":[{)" + element_members + "}]}";
}

// A complete valid element. `extra` is appended after the credential, so it can add a skill or a
// second credential.
std::string element(const std::string& extra = "") {
  return R"("mcpServer":)" + kDescriptor + R"(,"managedBy":"yelt-cloud","updatedAtUnix":5,"keyPrefix":"","required":true,"credential":)" +
         kCredential + extra;
}

TEST(McpRecordsTest, ManifestReaderRefusals) {
  struct Case {
    std::string name;
    std::string text;
    std::string message;  // the reader's message, before " at line L column C"
  };
  // In array form the message gives the full member count, yet trailing optional members may be
  // omitted: a 6-element descriptor reads in the next test, while 5 is refused. Key names are
  // case-sensitive, and time must be a non-negative integer.
  const Case cases[] = {
      {"credential missing",
       manifest_with(R"("mcpServer":)" + kDescriptor +
                     R"(,"managedBy":"yelt-cloud","updatedAtUnix":5,"keyPrefix":"","required":true)"),
       "missing field `credential`"},
      {"credential twice", manifest_with(element("," R"("credential":)" + kCredential)),
       "duplicate field `credential`"},
      {"McpServer is another key",
       manifest_with(R"("McpServer":)" + kDescriptor +
                     R"(,"managedBy":"y","updatedAtUnix":5,"keyPrefix":"","required":true,"credential":)" + kCredential),
       "missing field `mcpServer`"},
      {"negative time", R"({"managedBy":"yelt-cloud","updatedAtUnix":-1,"servers":[]})",
       "invalid value: integer `-1`, expected u64"},
      {"fractional time", R"({"managedBy":"yelt-cloud","updatedAtUnix":1.5,"servers":[]})",
       "invalid type: floating point `1.5`, expected u64"},
      {"toolDefinitions null",
       manifest_with(R"("mcpServer":{"id":"a","name":"A","endpoint":"e","auth":{"type":"","tokenRef":"k"},)"
                     R"("capabilities":[],"tools":[],"toolDefinitions":null},"managedBy":"y","updatedAtUnix":5,)"
                     R"("keyPrefix":"","required":true,"credential":)" + kCredential),
       "invalid type: null, expected a sequence"},
      {"server element too short", R"({"managedBy":"y","updatedAtUnix":5,"servers":[[)" + kDescriptor + R"(,"y",5,"",true,)" +
                                       kCredential + "]]}",
       "invalid length 6, expected struct OstrelMcpServerFile with 7 elements"},
      {"skill array too short", manifest_with(element(R"(,"skill":["s","d","a","p"])")),
       "invalid length 4, expected struct OstrelMcpSkillRegistration with 5 elements"},
      {"auth array too short",
       manifest_with(R"("mcpServer":["a","A","e",["bearer"],[],[]],"managedBy":"y","updatedAtUnix":5,"keyPrefix":"",)"
                     R"("required":true,"credential":)" + kCredential),
       "invalid length 1, expected struct OstrelMcpAuthDescriptor with 3 elements"},
      {"descriptor array too short",
       manifest_with(R"("mcpServer":["a","A","e",["bearer","k"],[]],"managedBy":"y","updatedAtUnix":5,"keyPrefix":"",)"
                     R"("required":true,"credential":)" + kCredential),
       "invalid length 5, expected struct OstrelMcpServerDescriptor with 7 elements"},
      {"tool definition array too short",
       manifest_with(R"("mcpServer":{"id":"a","name":"A","endpoint":"e","auth":{"type":"","tokenRef":"k"},)"
                     R"("capabilities":[],"tools":[],"toolDefinitions":[["n"]]},"managedBy":"y","updatedAtUnix":5,)"
                     R"("keyPrefix":"","required":true,"credential":)" + kCredential),
       "invalid length 1, expected struct OstrelMcpToolDefinition with 3 elements"},
      {"credential array too short", manifest_with(R"("mcpServer":)" + kDescriptor +
                                                   R"(,"managedBy":"y","updatedAtUnix":5,"keyPrefix":"","required":true,)"
                                                   R"("credential":["k","/s","/p"])"),
       "invalid length 3, expected struct OstrelMcpCredentialRef with 4 elements"},
      {"manifest array too short", R"(["yelt-cloud",5])",
       "invalid length 2, expected struct OstrelManagedMcpConfigManifest with 3 elements"},
      {"manifest of the wrong kind", R"("servers")",
       "invalid type: string \"servers\", expected struct OstrelManagedMcpConfigManifest"},
      {"skill of the wrong kind", manifest_with(element(R"(,"skill":7)")),
       "invalid type: integer `7`, expected struct OstrelMcpSkillRegistration"},
      {"text after the manifest", R"({"managedBy":"y","updatedAtUnix":5,"servers":[]} x)", "trailing characters"},
  };
  // Each case must come back as an inner parse error, not as an outer I/O failure or an empty
  // optional.
  for (const auto& c : cases) {
    ov::test::TempDir dir;
    const auto path = dir.path() / "m.json";
    test::write_text(path, c.text);
    auto read = read_managed_mcp_manifest(path);
    ASSERT_TRUE(read) << c.name;
    ASSERT_TRUE(read.value().has_value()) << c.name;
    const auto& parsed = *read.value();
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().message, c.message) << c.name;
    EXPECT_NE(parsed.error().display().find(" at line 1 column "), std::string::npos) << c.name;
  }
}

TEST(McpRecordsTest, ManifestReaderDefaultsAndOmissions) {
  ov::test::TempDir dir;
  const auto path = dir.path() / "m.json";
  // Array forms that leave off toolDefinitions, inputSchema and headerName; a null skill;
  // unknown keys anywhere; inputSchema null, missing and reordered.
  test::write_text(path, R"({"extra":{"deep":[1,{"x":null}]},"managedBy":"other","updatedAtUnix":18446744073709551615,
    "servers":[
      {"mcpServer":["a","A","e",["bearer","k"],["c"],["t"]],"managedBy":"y","updatedAtUnix":5,"keyPrefix":"",
       "required":false,"credential":["k","/s","/p","other-algorithm"],"skill":null,"unknown":true},
      {"mcpServer":{"id":"b","name":"B","endpoint":"e","auth":{"type":"","tokenRef":"k","headerName":null},
         "capabilities":[],"tools":[],"toolDefinitions":[
           ["one","d"],
           {"name":"two","description":"d","inputSchema":null},
           {"name":"three","description":"d","inputSchema":{"type":"object","required":["q"]}}]},
       "managedBy":"y","updatedAtUnix":5,"keyPrefix":"p","required":true,"credential":)" +
                             kCredential + "}]}  \n\t\r\n");
  auto read = read_managed_mcp_manifest(path);
  ASSERT_TRUE(read);
  ASSERT_TRUE(read.value().has_value());
  const auto& parsed = *read.value();
  ASSERT_TRUE(parsed) << parsed.error().display();
  const OstrelManagedMcpConfigManifest& m = parsed.value();
  EXPECT_EQ(m.managed_by, "other");
  // The largest u64 value reads without loss.
  EXPECT_EQ(m.updated_at_unix, 18446744073709551615u);
  ASSERT_EQ(m.servers.size(), 2u);
  // A null skill reads as absent, and a descriptor array without toolDefinitions gives an empty
  // list.
  EXPECT_FALSE(m.servers[0].skill.has_value());
  EXPECT_TRUE(m.servers[0].mcp_server.tool_definitions.empty());
  // The algorithm is kept as given, not checked against XChaCha20-Poly1305.
  EXPECT_EQ(m.servers[0].credential.algorithm, "other-algorithm");

  const auto& b = m.servers[1];
  // A null headerName reads as absent and is left out when written.
  EXPECT_FALSE(b.mcp_server.auth.header_name.has_value());
  EXPECT_EQ(ov::json::to_compact(b.mcp_server.auth), R"({"type":"","tokenRef":"k"})");
  // A missing inputSchema takes the default schema, an explicit null stays null, and a given
  // schema is written with its keys in byte order.
  EXPECT_EQ(ov::json::to_compact(b.mcp_server.tool_definitions),
            R"([{"name":"one","description":"d","inputSchema":{"additionalProperties":false,"type":"object"}},)"
            R"({"name":"two","description":"d","inputSchema":null},)"
            R"({"name":"three","description":"d","inputSchema":{"required":["q"],"type":"object"}}])");
  // A server without a skill is written without the key; one with no tool definitions
  // writes "[]".
  const std::string first = ov::json::to_pretty(m.servers[0]);
  EXPECT_EQ(first.find("\"skill\""), std::string::npos);
  EXPECT_NE(first.find("\"toolDefinitions\": []"), std::string::npos);
}

TEST(McpRecordsTest, ManifestThatIsMissingOrNotText) {
  ov::test::TempDir dir;
  // A missing file is success with no manifest.
  auto missing = read_managed_mcp_manifest(dir.path() / "none.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing.value().has_value());

  // Invalid UTF-8 fails as an outer error before any JSON parsing.
  test::write_text(dir.path() / "bin.json", "{\"managedBy\":\"\xFF\"}");
  auto binary = read_managed_mcp_manifest(dir.path() / "bin.json");
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().display(), "stream did not contain valid UTF-8");
}

TEST(McpRecordsTest, DefaultInputSchemaIsWrittenInByteOrder) {
  // The default schema's keys come out in byte order: additionalProperties before type.
  EXPECT_EQ(default_ostrel_mcp_input_schema().dump(), R"({"additionalProperties":false,"type":"object"})");
  OstrelMcpToolDefinition tool;
  tool.name = "n";
  // A tool with only a name is written with an empty description and the default schema, after
  // name and description.
  EXPECT_EQ(ov::json::to_pretty(tool),
            "{\n  \"name\": \"n\",\n  \"description\": \"\",\n  \"inputSchema\": {\n"
            "    \"additionalProperties\": false,\n    \"type\": \"object\"\n  }\n}");
}

}  // namespace
}  // namespace ov::agent_config

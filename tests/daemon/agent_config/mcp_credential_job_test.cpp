/*
 * Tests refresh_mcp_credential. From a cloud job payload listing MCP servers, it writes under a
 * setup root one server file and one credential file per server, plus a skill file and a prompt
 * file for servers that get a skill, and then a manifest of them all. Files belonging to servers
 * or skills that are no longer listed are removed. Tests build payloads with the fixture's
 * payload_server and payload_of, run them through McpHost, and inspect the resulting file set,
 * modes, contents and manifest. The previous manifest is read first, servers are written one at a
 * time and the manifest last, so a failure at a later server leaves the earlier servers' files and
 * the old manifest in place.
 */
#include "daemon/agent_config/mcp_credential_job.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/digest.hpp"
#include "daemon/agent_config/mcp_records.hpp"
#include "mcp_fixture.hpp"

namespace ov::agent_config {
namespace {

using nlohmann::json;
using test::mode_of;
using test::read_text;
using test::tree;
using Files = std::set<std::string>;

// The regular files below `root`.
Files files_below(const std::filesystem::path& root) {
  // tree() lists paths relative to the root and marks directories with a trailing '/', so the
  // check keeps regular files only.
  Files out;
  for (const auto& e : tree(root)) {
    if (e.back() != '/') out.insert(e);
  }
  return out;
}

// Assumes the manifest exists and parses; tests call this only after a successful run.
OstrelManagedMcpConfigManifest manifest_of(const test::McpHost& host) {
  return ov::json::from_text<OstrelManagedMcpConfigManifest>(read_text(host.places.manifest_path)).value();
}

// Server A: required, skill "crm", no addition. Server B: not required, skill "b-skill".
json server_a(json extra = json::object()) {
  // The id has surrounding spaces and characters a file name cannot keep. The file set below shows
  // its stem as Crm-Tools-Prod, while the manifest keeps the trimmed id.
  json a = test::payload_server("  Crm Tools/Prod!  ", {{"isRequired", true}, {"skillName", " crm "}});
  // merge_patch lets a caller override keys, or delete one by giving it null, as the skill-drop
  // step below does with skillName.
  a.merge_patch(extra);
  return a;
}
// B is not required but has a prompt addition, which is enough to give it a skill. The padded
// description and addition test trimming.
json server_b() {
  return test::payload_server("b", {{"isRequired", false},
                                    {"skillName", "b-skill"},
                                    {"skillDescription", "  B tools  "},
                                    {"systemPromptAddition", "  Prefer short.  "}});
}

// Ten files in total: the key file, a server file per server plus the manifest, and a skill,
// prompt and secret file for each of the two servers.
const Files kFilesOfAAndB = {
    "phase3/install-secrets.key",
    "runtime/ostrel/config/mcp-servers/Crm-Tools-Prod.json",
    "runtime/ostrel/config/mcp-servers/b.json",
    "runtime/ostrel/config/mcp-servers/yelt-managed-mcp-servers.json",
    "runtime/ostrel/config/skills/b-skill.json",
    "runtime/ostrel/config/skills/crm.json",
    "runtime/ostrel/config/system-prompts/b-skill.md",
    "runtime/ostrel/config/system-prompts/crm.md",
    "runtime/ostrel/secrets/mcp-Crm-Tools-Prod.json",
    "runtime/ostrel/secrets/mcp-b.json",
};

// The size and digest pin the required prompt's exact text, so any change to it makes this test
// fail.
TEST(McpCredentialJobTest, RequiredPromptIsTheFixedText) {
  EXPECT_EQ(kRequiredMcpSystemPrompt.size(), 1420u);
  EXPECT_EQ(sha256_hex(kRequiredMcpSystemPrompt), "b2ae49c20abd31202f1037aaf90a370edb48693071bbb1ca2e6fa00121340fea");
  EXPECT_EQ(kDefaultMcpSkillDescription.size(), 99u);

  const std::string prompt(kRequiredMcpSystemPrompt);
  // The addition is trimmed. When it is absent or blank, the result is the prompt alone. Otherwise
  // it is placed before the prompt, separated by a blank line, unless it already contains the
  // whole prompt, in which case the trimmed addition is returned as is. A prefix of the prompt
  // does not count.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, prompt},
      {" \n ", prompt},
      {"  Prefer short answers.  ", "Prefer short answers.\n\n" + prompt},
      {"\n" + prompt + "  ", prompt},
      {"Intro. " + prompt + " Outro.", "Intro. " + prompt + " Outro."},
      {prompt.substr(0, 100), prompt.substr(0, 100) + "\n\n" + prompt},
  };
  for (const auto& [addition, expected] : cases) {
    EXPECT_EQ(ensure_required_mcp_system_prompt(addition ? std::optional<std::string_view>(*addition) : std::nullopt),
              expected)
        << addition.value_or("<absent>").substr(0, 40);
  }
}

TEST(McpCredentialJobTest, SkillRule) {
  // Builds a payload server with id " s " and the given extra keys, read through the generic Value
  // path.
  auto server = [](json extra) {
    return ov::json::from_value<ManagedMcpServerPayload>(ov::json::Value(test::payload_server(" s ", extra))).value();
  };
  // Required but without a skill name gives no skill; a skill needs a non-blank name.
  EXPECT_FALSE(managed_mcp_skill(server({{"isRequired", true}})));
  // The three optional texts alone take null.
  json nulls = test::payload_server("s");
  nulls["skillName"] = nullptr;
  nulls["skillDescription"] = nullptr;
  nulls["systemPromptAddition"] = nullptr;
  auto read = ov::json::from_value<ManagedMcpServerPayload>(ov::json::Value(nulls));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_FALSE(read->skill_name.has_value());
  EXPECT_FALSE(managed_mcp_skill(server({{"isRequired", true}, {"skillName", "  "}})));
  // A name alone is not enough; the server must be required or have a non-blank prompt addition.
  EXPECT_FALSE(managed_mcp_skill(server({{"skillName", "n"}})));
  EXPECT_FALSE(managed_mcp_skill(server({{"skillName", "n"}, {"systemPromptAddition", " "}})));

  // For a required server, the skill name is trimmed, a blank description falls back to the
  // default, and the addition becomes the required prompt alone.
  auto required = managed_mcp_skill(server({{"isRequired", true}, {"skillName", " n "}, {"skillDescription", " "}}));
  ASSERT_TRUE(required);
  EXPECT_EQ(required->name, "n");
  EXPECT_EQ(required->description, kDefaultMcpSkillDescription);
  // The skill keeps the raw, untrimmed id, while the server record's id is trimmed.
  EXPECT_EQ(required->server_id, " s ");
  EXPECT_EQ(required->system_prompt_addition, kRequiredMcpSystemPrompt);
  EXPECT_EQ(required->tools, (std::vector<std::string>{"t1"}));
}

TEST(McpCredentialJobTest, WritesEveryServerThenTheManifest) {
  test::McpHost host;
  // The skills directory is created beforehand at 0755, so the 0700 check below shows an existing
  // directory is narrowed, not just that new ones are made private.
  std::filesystem::create_directories(host.places.skills_dir);
  ::chmod(host.places.skills_dir.c_str(), 0755);

  // The run returns the manifest path on success.
  auto result = host.run(test::payload_of({server_a(), server_b()}));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result.value(), host.places.manifest_path);
  EXPECT_EQ(files_below(host.setup_root), kFilesOfAAndB);
  // Every written file, the key file included, ends up at mode 0600.
  for (const auto& f : kFilesOfAAndB) EXPECT_EQ(mode_of(host.setup_root / f), 0600u) << f;
  for (const auto* d : {&host.places.servers_dir, &host.places.skills_dir, &host.places.prompts_dir,
                        &host.places.secrets_dir}) {
    EXPECT_EQ(mode_of(*d), 0700u) << *d;
  }
  EXPECT_EQ(mode_of(host.places.key_path.parent_path()), 0700u);

  // Server A has no addition, so its prompt file holds the required prompt alone; B's holds its
  // trimmed addition.
  EXPECT_EQ(read_text(host.places.prompt_path("crm")), kRequiredMcpSystemPrompt);
  EXPECT_EQ(read_text(host.places.prompt_path("b-skill")), "Prefer short.");

  // The manifest and each of its server entries share one timestamp, and each server file is
  // exactly the pretty form of its manifest entry.
  const auto manifest = manifest_of(host);
  const std::uint64_t t = manifest.updated_at_unix;
  ASSERT_EQ(manifest.servers.size(), 2u);
  for (const auto& s : manifest.servers) EXPECT_EQ(s.updated_at_unix, t);
  EXPECT_EQ(read_text(host.places.servers_dir / "Crm-Tools-Prod.json"), ov::json::to_pretty(manifest.servers[0]));
  EXPECT_EQ(read_text(host.places.servers_dir / "b.json"), ov::json::to_pretty(manifest.servers[1]));
  EXPECT_EQ(read_text(host.places.skill_path("crm")), ov::json::to_pretty(*manifest.servers[0].skill));
  EXPECT_EQ(manifest.servers[0].skill->server_id, "  Crm Tools/Prod!  ");
  EXPECT_EQ(manifest.servers[0].mcp_server.id, "Crm Tools/Prod!");

  const std::string secrets = host.places.secrets_dir.string();
  const std::string key = host.places.key_path.string();
  const std::string ts = std::to_string(t);
  // Members follow a fixed order. The credential points at secrets_dir/mcp-<stem>.json and at the
  // shared key file. Description and addition appear trimmed.
  EXPECT_EQ(read_text(host.places.servers_dir / "b.json"),
            "{\n"
            "  \"mcpServer\": {\n"
            "    \"id\": \"b\",\n"
            "    \"name\": \"Server b\",\n"
            "    \"endpoint\": \"https://mcp.example/b\",\n"
            "    \"auth\": {\n"
            "      \"type\": \"bearer\",\n"
            "      \"tokenRef\": \"mcp-key\"\n"
            "    },\n"
            "    \"capabilities\": [\n"
            "      \"tools\"\n"
            "    ],\n"
            "    \"tools\": [\n"
            "      \"t1\"\n"
            "    ],\n"
            "    \"toolDefinitions\": []\n"
            "  },\n"
            "  \"managedBy\": \"yelt-cloud\",\n"
            "  \"updatedAtUnix\": " + ts + ",\n"
            "  \"keyPrefix\": \"yk_\",\n"
            "  \"required\": false,\n"
            "  \"credential\": {\n"
            "    \"tokenRef\": \"mcp-key\",\n"
            "    \"encryptedTokenPath\": \"" + secrets + "/mcp-b.json\",\n"
            "    \"keyPath\": \"" + key + "\",\n"
            "    \"algorithm\": \"XChaCha20-Poly1305\"\n"
            "  },\n"
            "  \"skill\": {\n"
            "    \"name\": \"b-skill\",\n"
            "    \"description\": \"B tools\",\n"
            "    \"serverId\": \"b\",\n"
            "    \"systemPromptAddition\": \"Prefer short.\",\n"
            "    \"tools\": [\n"
            "      \"t1\"\n"
            "    ]\n"
            "  }\n"
            "}");
}

TEST(McpCredentialJobTest, NormalisesAServerWithoutASkill) {
  test::McpHost host;
  // A blank keyPrefix and a blank auth type become empty strings, the name is trimmed, the blank
  // headerName is dropped, and unknown keys such as extraKey are ignored. Required without a skill
  // name gives no skill.
  json plain = test::payload_server(
      "plain", {{"keyPrefix", "  "},
                {"isRequired", true},
                {"extraKey", {{"ignored", true}}},
                {"mcpServer",
                 {{"name", " P "},
                  {"auth", {{"type", " "}, {"tokenRef", "  "}, {"headerName", "  "}}},
                  {"toolDefinitions",
                   {{{"name", "q"}, {"description", "d"}},
                    {{"name", "r"}, {"description", "d"}, {"inputSchema", {{"type", "object"}, {"required", {"x"}}}}}}}}}});
  auto result = host.run(test::payload_of({plain}));
  ASSERT_TRUE(result) << result.error().display();
  const auto manifest = manifest_of(host);
  const std::string ts = std::to_string(manifest.updated_at_unix);
  // A tool definition without inputSchema gets an object schema with additionalProperties false. A
  // given schema is kept but written with its keys sorted. The server record has no skill member.
  EXPECT_EQ(read_text(host.places.servers_dir / "plain.json"),
            "{\n"
            "  \"mcpServer\": {\n"
            "    \"id\": \"plain\",\n"
            "    \"name\": \"P\",\n"
            "    \"endpoint\": \"https://mcp.example/plain\",\n"
            "    \"auth\": {\n"
            "      \"type\": \"\",\n"
            "      \"tokenRef\": \"mcp-key\"\n"
            "    },\n"
            "    \"capabilities\": [\n"
            "      \"tools\"\n"
            "    ],\n"
            "    \"tools\": [\n"
            "      \"t1\"\n"
            "    ],\n"
            "    \"toolDefinitions\": [\n"
            "      {\n"
            "        \"name\": \"q\",\n"
            "        \"description\": \"d\",\n"
            "        \"inputSchema\": {\n"
            "          \"additionalProperties\": false,\n"
            "          \"type\": \"object\"\n"
            "        }\n"
            "      },\n"
            "      {\n"
            "        \"name\": \"r\",\n"
            "        \"description\": \"d\",\n"
            "        \"inputSchema\": {\n"
            "          \"required\": [\n"
            "            \"x\"\n"
            "          ],\n"
            "          \"type\": \"object\"\n"
            "        }\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"managedBy\": \"yelt-cloud\",\n"
            "  \"updatedAtUnix\": " + ts + ",\n"
            "  \"keyPrefix\": \"\",\n"
            "  \"required\": true,\n"
            "  \"credential\": {\n"
            "    \"tokenRef\": \"mcp-key\",\n"
            "    \"encryptedTokenPath\": \"" + host.places.secrets_dir.string() + "/mcp-plain.json\",\n"
            "    \"keyPath\": \"" + host.places.key_path.string() + "\",\n"
            "    \"algorithm\": \"XChaCha20-Poly1305\"\n"
            "  }\n"
            "}");
  // No skill: the directories are there, empty and private.
  EXPECT_EQ(tree(host.places.skills_dir), Files{});
  EXPECT_EQ(tree(host.places.prompts_dir), Files{});
  EXPECT_EQ(mode_of(host.places.prompts_dir), 0700u);
  // The credential file parses as an EncryptedMcpCredential carrying the same token reference.
  const auto credential = ov::json::from_text<EncryptedMcpCredential>(read_text(host.places.credential_path("plain")));
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->token_ref, "mcp-key");
}

// Sets the key to JSON null rather than deleting it, so the cases below test null separately from
// a missing key.
json with_null(json server, const char* key) {
  server[key] = nullptr;
  return server;
}

TEST(McpCredentialJobTest, PayloadErrorsWriteNothing) {
  const std::string bad = "refresh-mcp-credential job payload ";
  struct Case {
    const char* name;
    std::optional<json> payload;
    std::string message;
  };
  // Parse errors come first, in a "missing field" or "invalid type" form. A server may also be a
  // positional array of seven elements. Blank-id, manifest-named-id, name, endpoint and secret
  // checks follow, with the id checked before the secret.
  const Case cases[] = {
      {"no payload", std::nullopt, bad + "was missing"},
      {"null payload", json(nullptr), bad + "was missing"},
      {"no configPath", json{{"servers", {test::payload_server("a")}}}, bad + "was invalid: missing field `configPath`"},
      {"configPath a number", json{{"configPath", 5}, {"servers", {test::payload_server("a")}}},
       bad + "was invalid: invalid type: integer `5`, expected a string"},
      {"no servers", json{{"configPath", "c"}, {"servers", json::array()}}, bad + "did not include any MCP servers"},
      {"server without an id key", test::payload_of({test::payload_server("a", {{"mcpServer", {{"id", nullptr}}}})}),
       bad + "was invalid: missing field `id`"},
      {"isRequired null", test::payload_of({with_null(test::payload_server("a"), "isRequired")}),
       bad + "was invalid: invalid type: null, expected a boolean"},
      {"keyPrefix null", test::payload_of({with_null(test::payload_server("a"), "keyPrefix")}),
       bad + "was invalid: invalid type: null, expected a string"},
      {"server array too short", test::payload_of({json{"k", "s", true}}),
       bad + "was invalid: invalid length 3, expected struct ManagedMcpServerPayload with 7 elements"},
      {"blank id", test::payload_of({test::payload_server("  ")}), bad + "included an MCP server without an id"},
      {"blank id and secret", test::payload_of({test::payload_server(" ", {{"secret", ""}})}),
       bad + "included an MCP server without an id"},
      {"id naming the manifest", test::payload_of({test::payload_server(" yelt managed mcp servers ")}),
       bad + "included an MCP server whose id names the managed MCP manifest"},
      {"blank name", test::payload_of({test::payload_server("a", {{"mcpServer", {{"name", " \t"}}}})}),
       bad + "included an MCP server without a name"},
      {"blank endpoint", test::payload_of({test::payload_server("a", {{"mcpServer", {{"endpoint", ""}}}})}),
       bad + "included an MCP server without an endpoint"},
      {"blank secret", test::payload_of({test::payload_server("a", {{"secret", "  "}})}),
       bad + "included an MCP server without a secret"},
  };
  for (const auto& c : cases) {
    test::McpHost host;
    cloud_messages::CloudRemoteJob job;
    // With no payload set, the job carries none, which is reported the same way as a null payload.
    if (c.payload) job.payload = ov::json::Value(*c.payload);
    auto result = refresh_mcp_credential(host.setup_root, job, host.sources);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().display(), c.message) << c.name;
    // Each failure leaves no regular file under the setup root, not even the key file.
    EXPECT_EQ(files_below(host.setup_root), Files{}) << c.name;
  }
}

TEST(McpCredentialJobTest, SkillNamesThatCannotNameAFileFailTheServer) {
  // Names are trimmed before the check. A leading dot, "..", and either slash all make a skill
  // name unusable as a file name.
  for (const char* name : {"..", " ../../etc/x ", ".hidden", "a\\b", "a/b"}) {
    test::McpHost host;
    auto result = host.run(test::payload_of({test::payload_server("a", {{"isRequired", true}, {"skillName", name}})}));
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().display(),
              "refresh-mcp-credential job payload included an MCP server whose skill name cannot be used as a file name");
    // The check looks at the whole temporary directory, not just the setup root, so nothing is
    // written outside it either; only the fixture's own file remains.
    EXPECT_EQ(files_below(host.dir.path()), (Files{"etc-machine-id"})) << name;
  }
  // A name that gives no skill (not required, no addition) is never used, so never refused.
  test::McpHost host;
  // The name is checked only when a skill is actually made.
  EXPECT_TRUE(host.run(test::payload_of({test::payload_server("a", {{"skillName", ".."}})})));
}

// Server c is fully written before d's blank secret stops the run, so c's four files remain, but
// the manifest still describes only A and B.
TEST(McpCredentialJobTest, FailureAtTheSecondServerKeepsTheFirstAndTheOldManifest) {
  test::McpHost host;
  ASSERT_TRUE(host.run(test::payload_of({server_a(), server_b()})));
  const std::string old_manifest = read_text(host.places.manifest_path);

  json c = test::payload_server("c", {{"isRequired", true}, {"skillName", "c-skill"}});
  json d = test::payload_server("d", {{"secret", " "}});
  auto result = host.run(test::payload_of({c, d}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "refresh-mcp-credential job payload included an MCP server without a secret");
  EXPECT_EQ(read_text(host.places.manifest_path), old_manifest);
  Files expected = kFilesOfAAndB;
  expected.insert({"runtime/ostrel/config/mcp-servers/c.json", "runtime/ostrel/config/skills/c-skill.json",
                   "runtime/ostrel/config/system-prompts/c-skill.md", "runtime/ostrel/secrets/mcp-c.json"});
  EXPECT_EQ(files_below(host.setup_root), expected);
}

TEST(McpCredentialJobTest, UnparsablePreviousManifestStopsBeforeAnyWrite) {
  test::McpHost host;
  test::write_text(host.places.manifest_path, "{");
  auto result = host.run(test::payload_of({server_a()}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display().rfind("failed to parse existing managed MCP manifest " +
                                               host.places.manifest_path.string() + ": ",
                                           0),
            0u)
      << result.error().display();
  EXPECT_NE(result.error().display().find(" at line 1 column "), std::string::npos);
  // The failure comes before any write, so the broken manifest planted by the test is the only
  // file.
  EXPECT_EQ(files_below(host.setup_root), (Files{"runtime/ostrel/config/mcp-servers/yelt-managed-mcp-servers.json"}));

  // A manifest with invalid UTF-8 fails on reading, with an I/O error that does not name the path.
  test::write_text(host.places.manifest_path, "{\"managedBy\":\"\xFF\"}");
  auto unreadable = host.run(test::payload_of({server_a()}));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().display(), "I/O error: stream did not contain valid UTF-8");
}

TEST(McpCredentialJobTest, DroppedServersAndSkillsLoseTheirFiles) {
  test::McpHost host;
  ASSERT_TRUE(host.run(test::payload_of({server_a(), server_b()})));
  // The key file's content is saved to show that it is never regenerated or removed across runs.
  const std::string key = read_text(host.places.key_path);

  // The same list again removes nothing.
  ASSERT_TRUE(host.run(test::payload_of({server_a(), server_b()})));
  // Running the same list again removes nothing.
  EXPECT_EQ(files_below(host.setup_root), kFilesOfAAndB);

  // B is dropped, one of its files already gone: the other three go too.
  std::filesystem::remove(host.places.prompt_path("b-skill"));
  // B's prompt file is already gone; its absence does not fail the run, and B's remaining three
  // files are removed.
  ASSERT_TRUE(host.run(test::payload_of({server_a()})));
  Files without_b = kFilesOfAAndB;
  for (const char* f : {"runtime/ostrel/config/mcp-servers/b.json", "runtime/ostrel/config/skills/b-skill.json",
                        "runtime/ostrel/config/system-prompts/b-skill.md", "runtime/ostrel/secrets/mcp-b.json"}) {
    without_b.erase(f);
  }
  EXPECT_EQ(files_below(host.setup_root), without_b);

  // A's skill renamed: its old two files go, the new ones stay.
  ASSERT_TRUE(host.run(test::payload_of({server_a({{"skillName", "crm2"}})})));
  // Renaming A's skill removes the old skill and prompt files and writes the new pair.
  Files renamed = without_b;
  renamed.erase("runtime/ostrel/config/skills/crm.json");
  renamed.erase("runtime/ostrel/config/system-prompts/crm.md");
  renamed.insert({"runtime/ostrel/config/skills/crm2.json", "runtime/ostrel/config/system-prompts/crm2.md"});
  EXPECT_EQ(files_below(host.setup_root), renamed);

  // A's skill dropped: its two files go; the key file is never touched.
  ASSERT_TRUE(host.run(test::payload_of({server_a({{"skillName", nullptr}})})));
  // Deleting skillName through merge_patch drops A's skill, and its two files are removed.
  renamed.erase("runtime/ostrel/config/skills/crm2.json");
  renamed.erase("runtime/ostrel/config/system-prompts/crm2.md");
  EXPECT_EQ(files_below(host.setup_root), renamed);
  EXPECT_EQ(read_text(host.places.key_path), key);
}

// Removal of a dropped server's files must skip any stem or skill name that a kept server now
// uses.
TEST(McpCredentialJobTest, DroppedServerSharingNamesWithAKeptOneRemovesNothingInUse) {
  test::McpHost host;
  // "x!" and "x" share the stem "x"; "y" later takes the dropped server's skill name.
  ASSERT_TRUE(host.run(test::payload_of(
      {test::payload_server("x!", {{"isRequired", true}, {"skillName", "shared"}}),
       test::payload_server("y", {{"isRequired", true}, {"skillName", "y-skill"}})})));
  // "x!" is dropped, but its files share the stem of the new "x", so x.json and mcp-x.json stay.
  // Its skill name "shared" now belongs to "y", so those files stay too, while y's old y-skill
  // files go.
  ASSERT_TRUE(host.run(test::payload_of(
      {test::payload_server("x", {{"isRequired", true}, {"skillName", "x-skill"}}),
       test::payload_server("y", {{"isRequired", true}, {"skillName", "shared"}})})));
  EXPECT_EQ(files_below(host.setup_root),
            (Files{"phase3/install-secrets.key",
                   "runtime/ostrel/config/mcp-servers/x.json",
                   "runtime/ostrel/config/mcp-servers/y.json",
                   "runtime/ostrel/config/mcp-servers/yelt-managed-mcp-servers.json",
                   "runtime/ostrel/config/skills/shared.json",
                   "runtime/ostrel/config/skills/x-skill.json",
                   "runtime/ostrel/config/system-prompts/shared.md",
                   "runtime/ostrel/config/system-prompts/x-skill.md",
                   "runtime/ostrel/secrets/mcp-x.json",
                   "runtime/ostrel/secrets/mcp-y.json"}));
}

// Removal derives paths from the stem and skill name under the managed directories, not from paths
// recorded in the previous manifest.
TEST(McpCredentialJobTest, RemovalStaysInsideTheManagedDirectories) {
  test::McpHost host;
  ASSERT_TRUE(host.run(test::payload_of({server_a(), server_b()})));
  // A previous manifest whose dropped server names a credential outside the secrets
  // directory and a skill name that climbs out of "skills".
  const auto outside = host.dir.path() / "outside.json";
  const auto climbing = host.places.config_dir / "escape.json";
  test::write_text(outside, "keep");
  test::write_text(climbing, "keep");
  test::write_text(host.places.prompts_dir.parent_path() / "escape.md", "keep");
  json m = json::parse(read_text(host.places.manifest_path));
  // The recorded credential path for B now points outside the secrets directory, and B's skill
  // name climbs out of the skills directory.
  m["servers"][1]["credential"]["encryptedTokenPath"] = outside.string();
  m["servers"][1]["skill"]["name"] = "../escape";
  // A dropped server whose files would be the manifest's own.
  json named_like_manifest = m["servers"][0];
  // A dropped entry whose id has the manifest's own stem; removing its server file would remove
  // the new manifest.
  named_like_manifest["mcpServer"]["id"] = "yelt-managed-mcp-servers";
  named_like_manifest.erase("skill");
  m["servers"].push_back(named_like_manifest);
  test::write_text(host.places.manifest_path, m.dump(2));

  ov::test::LogCapture log;
  // A is kept and B is dropped, so removal runs for B and for the planted entry.
  ASSERT_TRUE(host.run(test::payload_of({server_a()})));
  EXPECT_EQ(read_text(outside), "keep");
  EXPECT_EQ(read_text(climbing), "keep");
  EXPECT_EQ(read_text(host.places.prompts_dir.parent_path() / "escape.md"), "keep");
  // B's credential at its derived path is removed even though the manifest recorded a different
  // path.
  EXPECT_FALSE(std::filesystem::exists(host.places.credential_path("b")));
  EXPECT_FALSE(std::filesystem::exists(host.places.servers_dir / "b.json"));
  // The result is expected in three layers: success, the manifest file present, and a parsed
  // value, each checked before the servers are counted.
  auto manifest = read_managed_mcp_manifest(host.places.manifest_path);
  ASSERT_TRUE(manifest && manifest.value() && *manifest.value());
  EXPECT_EQ(manifest.value()->value().servers.size(), 1u) << "the new manifest stays";
  // Only the unusable skill name logs a warning, carrying the manifest path; the manifest-named
  // entry is skipped without a log line.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "WARN ov_daemon: Skipping managed MCP skill whose name cannot be used as a file name "
                          "manifest_path=" + host.places.manifest_path.string());
}

}  // namespace
}  // namespace ov::agent_config

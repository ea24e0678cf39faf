/*
 * Tests the path helpers for managed MCP files: mapping server ids to file stems, placing the
 * manifest, key, credential, skill and prompt files under a setup root, vetting skill names, and
 * creating private directories and files. Tests that touch the file system work in their own temp
 * directory.
 */
#include "daemon/agent_config/mcp_paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "mcp_fixture.hpp"

namespace ov::agent_config {
namespace {

using test::mode_of;

TEST(McpPathsTest, StemsOfServerIds) {
  // Characters other than ASCII letters, digits, '_' and '-' each become one '-', whatever their
  // UTF-8 length. Dashes and Unicode spaces at the ends are trimmed and case is kept. An empty
  // result becomes a fixed stem.
  const std::pair<std::string, std::string> cases[] = {
      {"yelt-attested-context", "yelt-attested-context"},
      {"  Crm Tools/Prod!  ", "Crm-Tools-Prod"},
      {"a__b", "a__b"},
      {"--x--", "x"},
      {"\xC3\xA9-x", "x"},                               // "é-x": one "-" for the two-byte character
      {"\xC3\x9Cn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9", "n-c-d"},  // "Ünïcödé"
      {"a\xF0\x9F\x98\x80" "b", "a-b"},                  // a four-byte character is one "-" too
      {"a\xE2\x80\x83" "b", "a-b"},                      // inner Unicode space is mapped, not trimmed
      {"\xE2\x80\x83" "ab\xC2\xA0", "ab"},               // outer Unicode spaces are trimmed
      {"_x_", "_x_"},
      {"CRM", "CRM"},
      {"crm", "crm"},
      {"***", "managed-mcp-server"},
      {"", "managed-mcp-server"},
      {"   ", "managed-mcp-server"},
  };
  for (const auto& [id, stem] : cases) EXPECT_EQ(managed_mcp_file_stem(id), stem) << id;
}

TEST(McpPathsTest, PlacesFollowTheSetupRoot) {
  const auto places = ManagedMcpPlaces::for_setup_root("/var/lib/yelt-ostrel/setup");
  EXPECT_EQ(places.manifest_path,
            "/var/lib/yelt-ostrel/setup/runtime/ostrel/config/mcp-servers/yelt-managed-mcp-servers.json");
  EXPECT_EQ(places.key_path, "/var/lib/yelt-ostrel/setup/phase3/install-secrets.key");
  EXPECT_EQ(places.credential_path("yelt-attested-context"),
            "/var/lib/yelt-ostrel/setup/runtime/ostrel/secrets/mcp-yelt-attested-context.json");
  EXPECT_EQ(managed_mcp_server_config_path(places.config_dir, "yelt-attested-context"),
            "/var/lib/yelt-ostrel/setup/runtime/ostrel/config/mcp-servers/yelt-attested-context.json");
  // The config path reuses the stem, so " Crm Tools/Prod! " lands in servers_dir as
  // Crm-Tools-Prod.json.
  EXPECT_EQ(managed_mcp_server_config_path(places.config_dir, " Crm Tools/Prod! "),
            places.servers_dir / "Crm-Tools-Prod.json");
  EXPECT_EQ(places.skill_path("notes.daily"), places.config_dir / "skills" / "notes.daily.json");
  EXPECT_EQ(places.prompt_path("notes.daily"), places.config_dir / "system-prompts" / "notes.daily.md");
  // Non-UTF-8 bytes of a path are replaced in record texts.
  EXPECT_EQ(managed_path_text("/x/\xFF/y"), "/x/\xEF\xBF\xBD/y");
}

TEST(McpPathsTest, SkillNamesThatCannotNameAFile) {
  // Empty, dot and dot-dot names, a leading '.', any slash or backslash, and an embedded NUL are
  // refused. The explicit length keeps the NUL inside the view.
  const std::string_view bad_names[] = {"", ".", "..", ".hidden", "a/b", "/abs", "..\\x", "a\\b", std::string_view("a\0b", 3)};
  for (std::string_view bad : bad_names) {
    EXPECT_FALSE(is_usable_skill_file_name(bad)) << bad;
  }
  // Dots later in the name, as in a..b or x., are allowed.
  for (std::string_view good : {"crm", "notes.daily", "b-skill", "a..b", "x."}) {
    EXPECT_TRUE(is_usable_skill_file_name(good)) << good;
  }
}

TEST(McpPathsTest, ReadyDirectoryIsPrivateEvenWhenItExisted) {
  ov::test::TempDir dir;
  const auto fresh = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(make_managed_dir_ready(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a" / "b"));

  // A directory that already exists at 0755 must be narrowed to 0700.
  const auto existing = dir.path() / "open";
  std::filesystem::create_directory(existing);
  ::chmod(existing.c_str(), 0755);
  ASSERT_TRUE(make_managed_dir_ready(existing));
  EXPECT_EQ(mode_of(existing), 0700u);

  test::write_text(dir.path() / "file", "x");
  // A regular file in the way makes the call fail with an I/O error.
  auto blocked = make_managed_dir_ready(dir.path() / "file");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().display().rfind("I/O error: ", 0), 0u);
}

TEST(McpPathsTest, ManagedWriteLeavesAPrivateFileAndNoTemp) {
  ov::test::TempDir dir;
  const auto target = dir.path() / "prompts" / "crm.md";
  test::write_text(target, "old");
  ::chmod(target.c_str(), 0644);
  // The old 0644 file becomes 0600, and the tree check shows that no file with the temp suffix
  // survives.
  ASSERT_TRUE(write_managed_file(target, "new text", "md.tmp"));
  EXPECT_EQ(test::read_text(target), "new text");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(target.parent_path()), 0700u);
  EXPECT_EQ(test::tree(dir.path()), (std::set<std::string>{"prompts/", "prompts/crm.md"}));
}

}  // namespace
}  // namespace ov::agent_config

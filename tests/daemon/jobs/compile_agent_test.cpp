/*
 * Tests the agent compile job: slug normalisation, creation of the data root and its subfolders,
 * the exact files compile_agent writes under Agents/<slug>, and the payloads and links it refuses.
 * CompileAgentTest gives each test a fresh temp dir as ostrel_home, so all output lands under
 * dir/.yelt_me_data. Payloads come from shared fixtures, and compile_job wraps each one into a job
 * of the named kind. The failure tests check the error text, and they also check that nothing, or
 * nothing outside the tree, was written.
 */
#include "daemon/jobs/compile_agent.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "daemon/jobs/compile_fixtures.hpp"
#include "daemon/jobs/compile_jobs.hpp"
#include "support/temp_dir.hpp"

namespace ov::jobs {
namespace {

namespace stdfs = std::filesystem;
using test::compile_job;
using test::read_text;

// The second argument is the fallback, returned when nothing is left after normalisation. Runs of
// spaces, punctuation and underscores collapse to one hyphen, the ends are trimmed and letters are
// lowercased, so " My  Agent!! " gives "my-agent". Non-ASCII bytes act as separators, as the
// multibyte cases show.
TEST(ApplicationSlug, NormalisesOrFallsBack) {
  struct Case {
    std::string text;
    std::string slug;
  } cases[] = {
      {" My  Agent!! ", "my-agent"}, {"--", "a1"}, {"", "a1"}, {"\xC3\x9Cn\xC3\xAF" "code", "n-code"},
      {"\xE2\x80\x83Trip\xC2\xA0Planner\xE2\x80\x83", "trip-planner"}, {"ABC_def-9", "abc-def-9"},
      {"\xE2\x80\x83", "a1"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_application_project_slug(c.text, "a1"), c.slug) << c.text;
  // The fallback is returned as given, not normalised: "Raw Id/" keeps its capitals, its space and
  // its slash.
  EXPECT_EQ(normalize_application_project_slug("!!", "Raw Id/"), "Raw Id/");
}

TEST(ApplicationRoot, FollowsOstrelHome) {
  ov::test::TempDir dir;
  const auto base = dir.path() / "home" / "nested";
  // Missing parent folders are created, along with the Projects and Sessions subfolders of the
  // root.
  auto root = resolve_application_yelt_root(base.string());
  ASSERT_TRUE(root) << root.error().display();
  EXPECT_EQ(root->path(), base / ".yelt_me_data");
  EXPECT_TRUE(stdfs::is_directory(base / ".yelt_me_data" / "Projects"));
  EXPECT_TRUE(stdfs::is_directory(base / ".yelt_me_data" / "Sessions"));

  // An empty home gives the relative path ".yelt_me_data". The working directory is therefore
  // moved into the temp dir, and it is restored before any ASSERT can return early.
  const auto cwd = stdfs::current_path();
  stdfs::current_path(dir.path());
  auto empty = resolve_application_yelt_root(std::string());
  stdfs::current_path(cwd);
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(empty->path(), stdfs::path(".yelt_me_data"));
  EXPECT_TRUE(stdfs::is_directory(dir.path() / ".yelt_me_data" / "Sessions"));
}

class CompileAgentTest : public ::testing::Test {
 protected:
  ov::test::TempDir dir;
  CompileSettings settings() const {
    CompileSettings s;
    // Pointing ostrel_home at the temp dir keeps every test's output inside its own directory.
    s.ostrel_home = dir.path().string();
    return s;
  }
  stdfs::path agents() const { return dir.path() / ".yelt_me_data" / "Agents"; }
};

TEST_F(CompileAgentTest, FullPayloadWritesEveryFileExactly) {
  // The device name passed here, "Kitchen Pi", appears in the summary, which also counts the
  // session and application sources.
  auto out = compile_agent(compile_job("compile-agent", test::kFullAgentPayload), "Kitchen Pi", settings());
  ASSERT_TRUE(out) << out.error().display();
  // The folder comes from the normalised slug. SKILL.md, config.yaml and the JSON files keep the
  // raw agentSlug text, including its spaces and "!!".
  const auto a = agents() / "trip-planner";
  EXPECT_EQ(out->state, "succeeded");
  EXPECT_EQ(out->progress_percent, 100);
  EXPECT_EQ(out->summary, "Agent 'Trip Planner' compiled on Kitchen Pi; artifact written to " + a.string() +
                              " (2 session sources, 2 application sources).");
  // An application without a description is listed without the colon part. Build statuses keep the
  // case given in the payload ("succeeded" versus "Succeeded").
  EXPECT_EQ(read_text(a / "SKILL.md"),
            "---\n"
            "name:   Trip Planner!! \n"
            "description: Plans \\\"smart\\\" trips\n"
            "version: 1.0.0\n"
            "---\n\n"
            "# Trip Planner\n\n"
            "Plan trips for the team.\n\n"
            "## Connected Applications\n\n"
            "- **Booking**: Books rooms [build: succeeded]\n"
            "- **Maps** [build: Succeeded]\n\n"
            "## Session Sources\n\n"
            "- **Kickoff** (chat) \xE2\x80\x94 tagged\n"
            "- **Review** (voice) \xE2\x80\x94 done\n\n"
            "## Instructions\n\n"
            "Follow the goal above. Use the connected application tools when relevant. Refer to session sources "
            "for context and behavioral patterns.\n");
  EXPECT_EQ(read_text(a / "config.yaml"),
            "# Auto-generated agent configuration\nagent:\n  name: Trip Planner\n  slug:   Trip Planner!! \n"
            "  tools:\n    - booking\n    - maps\n");
  EXPECT_EQ(read_text(a / "tools" / "booking.md"),
            "# Booking\n\nBooks rooms\n\nApplication ID: app-1\nSlug: booking\nProject path: /p/booking\n"
            "Build status: succeeded\n\n## Usage\n\nThis tool is backed by the **Booking** application. The "
            "application has been compiled and its project is available on-device.\n");
  EXPECT_EQ(read_text(a / "tools" / "maps.md"),
            "# Maps\n\nApplication ID: app-2\nSlug: maps\nBuild status: Succeeded\n\n## Usage\n\nThis tool is "
            "backed by the **Maps** application. Refer to the application's session sources for context.\n");
  // Keys come out in alphabetical order with a two-space indent and no trailing newline.
  EXPECT_EQ(read_text(a / "yelt.agent.json"), R"({
  "agentId": "agent-42",
  "agentName": "Trip Planner",
  "agentSlug": "  Trip Planner!! ",
  "applicationSourceCount": 2,
  "compiledAtIso": "2026-03-01T09:05:00Z",
  "goal": "Plan trips for the team.",
  "sessionSourceCount": 2,
  "toolCount": 2
})");
  EXPECT_EQ(read_text(a / ".yelt" / "compilation-log.json"), R"({
  "agentId": "agent-42",
  "agentName": "Trip Planner",
  "agentSlug": "  Trip Planner!! ",
  "applicationSourceCount": 2,
  "compiledAtIso": "2026-03-01T09:05:00Z",
  "sessionSourceCount": 2,
  "status": "built",
  "toolCount": 2
})");
  EXPECT_EQ(read_text(a / ".yelt" / "execution-state.json"),
            "{\n  \"compiledAtIso\": \"2026-03-01T09:05:00Z\",\n  \"status\": \"compiled\"\n}");
  const std::string apps = read_text(a / ".yelt" / "application-sources.json");
  // The application's own compilation log is embedded as an escaped JSON string. Absent optional
  // fields are written as null rather than left out.
  EXPECT_NE(apps.find("\"applicationCompilationLogJson\": \"{\\\"status\\\":\\\"built\\\"}\""), std::string::npos);
  EXPECT_NE(apps.find("\"applicationBuiltAtIso\": null"), std::string::npos);
  EXPECT_NE(read_text(a / ".yelt" / "session-sources.json").find("\"sourceName\": null"), std::string::npos);
}

TEST_F(CompileAgentTest, MinimalPayloadAndRecompileKeepsOldTools) {
  ASSERT_TRUE(compile_agent(compile_job("compile-agent", test::kFullAgentPayload), "pi", settings()));
  // The agentId differs from the first run's, but "trip planner" normalises to the same folder, so
  // this run rewrites the earlier output.
  auto out = compile_agent(compile_job("compile-agent", R"({
    "agentId": "a1", "agentName": "Trip Planner", "agentSlug": "trip planner", "agentPath": "",
    "builderPrompt": "", "sessionSources": [], "applicationSources": []})"),
                           "pi", settings());
  ASSERT_TRUE(out) << out.error().display();
  const auto a = agents() / "trip-planner";
  // With no builder prompt, a default description and body are used, and the Connected
  // Applications and Session Sources sections are left out.
  EXPECT_EQ(read_text(a / "SKILL.md"),
            "---\nname: trip planner\ndescription: Compiled agent Trip Planner\nversion: 1.0.0\n---\n\n"
            "# Trip Planner\n\nCompiled yelt agent.\n\n## Instructions\n\nFollow the goal above. Use the connected "
            "application tools when relevant. Refer to session sources for context and behavioral patterns.\n");
  EXPECT_EQ(read_text(a / "config.yaml"),
            "# Auto-generated agent configuration\nagent:\n  name: Trip Planner\n  slug: trip planner\n");
  // An empty goal becomes null, and with no applications the tool count is 0.
  EXPECT_NE(read_text(a / "yelt.agent.json").find("\"goal\": null,"), std::string::npos);
  EXPECT_NE(read_text(a / "yelt.agent.json").find("\"toolCount\": 0\n}"), std::string::npos);
  EXPECT_EQ(read_text(a / ".yelt" / "application-sources.json"), "[]");
  EXPECT_EQ(read_text(a / ".yelt" / "session-sources.json"), "[]");
  // A recompile overwrites the files it produces, but tool files from the earlier run are left in
  // place.
  EXPECT_TRUE(stdfs::exists(a / "tools" / "booking.md"));  // nothing is deleted
}

TEST_F(CompileAgentTest, UnsafeNamesAndBadPayloadsWriteNothing) {
  const std::string app = R"({"applicationId": "x", "applicationName": "X", "applicationSlug": "SLUG"})";
  // agentSlug "!!" normalises to nothing, so the folder falls back to agentId, which is why
  // agentId must pass the folder-name check. An empty slug argument adds no application, and "-"
  // adds one with an empty applicationSlug.
  auto payload = [&](const std::string& agent_id, const std::string& slug) {
    std::string p = R"({"agentId": ")" + agent_id + R"(", "agentName": "n", "agentSlug": "!!", "agentPath": "",
      "builderPrompt": "", "sessionSources": [], "applicationSources": [)";
    if (!slug.empty()) p += std::string(app).replace(app.find("SLUG"), 4, slug == "-" ? "" : slug);
    return p + "]}";
  };
  const std::string folder = "compile-agent job payload was invalid: agentId cannot be used as a folder name";
  const std::string file = "compile-agent job payload was invalid: applicationSlug cannot be used as a file name";
  // Empty, ".", "..", and any text with a slash are refused, both for agentId and for
  // applicationSlug.
  const std::pair<std::string, std::string> cases[] = {
      {payload("", ""), folder},       {payload("..", ""), folder},    {payload(".", ""), folder},
      {payload("a/b", ""), folder},    {payload("ok", "../x"), file},  {payload("ok", ".."), file},
      {payload("ok", "-"), file},      {payload("ok", "a/b"), file},
      {"{}", "compile-agent job payload was invalid: missing field `agentId`"},
  };
  for (const auto& [p, error] : cases) {
    auto out = compile_agent(compile_job("compile-agent", p), "pi", settings());
    ASSERT_FALSE(out) << p;
    EXPECT_EQ(out.error().display(), error) << p;
  }
  // The directory staying empty shows that the payload is checked before anything is created,
  // including the data root.
  EXPECT_TRUE(stdfs::is_empty(dir.path()));
}

TEST_F(CompileAgentTest, PlantedLinksAreNotFollowed) {
  ov::test::TempDir victim;
  const auto target = victim.path() / "target.txt";
  test::write_text(target, "precious");
  // The data root is created first so that links can be planted inside it.
  ASSERT_TRUE(resolve_application_yelt_root(dir.path().string()));
  const auto root = dir.path() / ".yelt_me_data";

  // A link at "Agents" pointing at the victim's folder.
  stdfs::create_directory_symlink(victim.path(), root / "Agents");
  auto out = compile_agent(compile_job("compile-agent", test::kFullAgentPayload), "pi", settings());
  ASSERT_FALSE(out);
  // Refusing to follow the link surfaces as an I/O error, and the victim's folder gets no agent
  // folder.
  EXPECT_EQ(out.error().display().rfind("I/O error: ", 0), 0u) << out.error().display();
  EXPECT_FALSE(stdfs::exists(victim.path() / "trip-planner"));

  // A link in place of a file.
  stdfs::remove(root / "Agents");
  stdfs::create_directories(root / "Agents" / "trip-planner");
  // SKILL.md is replaced by a link to a file outside the tree.
  stdfs::create_symlink(target, root / "Agents" / "trip-planner" / "SKILL.md");
  out = compile_agent(compile_job("compile-agent", test::kFullAgentPayload), "pi", settings());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display().rfind("I/O error: ", 0), 0u) << out.error().display();
  // The target keeps its text, so the write was refused rather than passed through the link.
  EXPECT_EQ(read_text(target), "precious");
  // The steps before the failure stay done.
  EXPECT_TRUE(stdfs::exists(root / "Agents" / "trip-planner" / "yelt.agent.json"));
}

}  // namespace
}  // namespace ov::jobs

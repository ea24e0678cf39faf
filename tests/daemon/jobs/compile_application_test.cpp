/*
 * Tests compile_application: the project scaffold written under Projects/<slug>, escaping of names
 * into generated sources, optional build verification with dotnet and npm, the kill at the build
 * deadline, and refused ids and planted links. When run as root, it also tests that builds run as
 * the owner of the data tree. The fixture points dotnet and npm at bash scripts under dir/bin. The
 * tests write these scripts to log their working directory and arguments to *.calls files, so each
 * test can see whether and where a tool ran. Outcomes land in the summary and in
 * .yelt/compilation-log.json.
 */
#include "daemon/jobs/compile_application.hpp"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/jobs/application_project.hpp"
#include "daemon/jobs/compile_fixtures.hpp"
#include "daemon/jobs/compile_jobs.hpp"
#include "support/process_watch.hpp"
#include "support/temp_dir.hpp"

namespace ov::jobs {
namespace {

namespace stdfs = std::filesystem;
using test::compile_job;
using test::read_text;

class CompileApplicationTest : public ::testing::Test {
 protected:
  ov::test::TempDir dir;
  // skip defaults to "1", which turns verification off. The cases show that only exact "1" skips:
  // " 1", "true" and "" all run the tools.
  CompileSettings settings(const std::string& skip = "1") const {
    CompileSettings s;
    s.ostrel_home = dir.path().string();
    s.skip_build_verification = skip;
    s.dotnet_program = (dir.path() / "bin" / "dotnet").string();
    s.npm_program = (dir.path() / "bin" / "npm").string();
    return s;
  }
  stdfs::path projects() const { return dir.path() / ".yelt_me_data" / "Projects"; }
  // Each fake tool is a bash script with owner-only permissions that runs the given body.
  void fake(const std::string& name, const std::string& body) const {
    const auto p = dir.path() / "bin" / name;
    test::write_text(p, "#!/bin/bash\n" + body + "\n");
    stdfs::permissions(p, stdfs::perms::owner_all);
  }
};

// The folder comes from the normalised slug ("My App" becomes "my-app"). The manifest,
// package.json and angular.json keep the raw slug.
TEST_F(CompileApplicationTest, WritesTheProjectWithRawSlugAndDefaults) {
  auto out = compile_application(compile_job("compile-application", test::kFullApplicationPayload), "pi", settings());
  ASSERT_TRUE(out) << out.error().display();
  const auto p = projects() / "my-app";
  EXPECT_EQ(out->summary, "Application 'Room Booker' compiled on pi; project written to " + p.string() +
                              " (backend verification: skipped, frontend verification: skipped).");
  for (const auto& f : application_project_files()) EXPECT_TRUE(stdfs::is_regular_file(p / f)) << f;
  // The file count fixes the scaffold list, so adding or dropping a file must update it.
  EXPECT_EQ(application_project_files().size(), 23u);
  EXPECT_EQ(read_text(p / "yelt.manifest.json"), R"({
  "applicationId": "app-1",
  "applicationName": "Room Booker",
  "compiledAtIso": "2026-03-01T09:05:00Z",
  "projectSlug": "My App",
  "sessionSourceCount": 2,
  "stack": {
    "backend": "ASP.NET 8",
    "database": "MySQL 8",
    "frontend": "Angular 20"
  },
  "theme": "ocean"
})");
  EXPECT_EQ(read_text(p / ".yelt/diff-history/latest.json"),
            "{\n  \"compiledAtIso\": \"2026-03-01T09:05:00Z\",\n  \"projectSlug\": \"My App\",\n  \"summary\": "
            "\"Latest deterministic project scaffold emitted by yelt.\"\n}");
  // The builder prompt is written verbatim, with no newline appended.
  EXPECT_EQ(read_text(p / ".yelt/builder-prompt.md"), "Build a room booker.\n\nNo trailing line feed");
  EXPECT_EQ(nlohmann::json::parse(read_text(p / "frontend/package.json"))["name"], "My App");
  EXPECT_TRUE(nlohmann::json::parse(read_text(p / "frontend/angular.json"))["projects"].contains("My App"));
  EXPECT_NE(read_text(p / "frontend/src/app/app.component.ts").find("<p>Books 'rooms' fast</p>"), std::string::npos);
  EXPECT_NE(read_text(p / "frontend/src/app/app.component.ts").find("compiled from 2 tagged"), std::string::npos);
  // A default password is filled into the connection string when database_password is unset.
  EXPECT_EQ(nlohmann::json::parse(read_text(p / "backend/appsettings.json"))["ConnectionStrings"]["Default"],
            "server=localhost;port=3306;database=yelt_generated;user=yelt;password=reset-now");
  EXPECT_EQ(read_text(p / "README.md").substr(0, 14), "# Room Booker\n");

  // With no theme the default theme text is written, and with no sessions the list is "[]" and the
  // component gets generic text.
  auto minimal = compile_application(compile_job("compile-application", test::kMinimalApplicationPayload), "pi",
                                     settings());
  ASSERT_TRUE(minimal) << minimal.error().display();
  const auto m = projects() / "tracker";
  EXPECT_EQ(read_text(m / ".yelt/theme-selection.json"), "{\n  \"theme\": \"default curated theme\"\n}");
  EXPECT_EQ(read_text(m / ".yelt/session-sources.json"), "[]");
  EXPECT_NE(read_text(m / "frontend/src/app/app.component.ts").find("Compiled from yelt discovery sessions."),
            std::string::npos);
}

TEST_F(CompileApplicationTest, EscapesNamesAndKeepsNodeModulesOnRewrite) {
  // The name mixes HTML, Angular interpolation, template-literal and backslash characters. The
  // slug holds quotes and @@TITLE@@, which end up only in the package name as given and in the
  // folder name "say-hi-title".
  const auto job = compile_job("compile-application", R"({"applicationId": "a", "applicationName": "A&B <x> \"q\" {{v}} `${z}` \\",
    "projectSlug": "say \"hi\" @@TITLE@@", "projectPath": "", "builderPrompt": "", "sessionSources": []})");
  auto s = settings();
  // Surrounding spaces of the password are trimmed, while the embedded quote is kept.
  s.database_password = "  s3cr\"et ";
  ASSERT_TRUE(compile_application(job, "pi", s));
  const auto p = projects() / "say-hi-title";
  // A file placed in node_modules between two compiles must survive the rewrite.
  test::write_text(p / "frontend/node_modules/keep.txt", "kept");
  auto again = compile_application(job, "pi", s);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(read_text(p / "frontend/node_modules/keep.txt"), "kept");
  EXPECT_EQ(nlohmann::json::parse(read_text(p / "frontend/package.json"))["name"], "say \"hi\" @@TITLE@@");
  // index.html escapes only &, <, > and quotes. The component template also turns braces,
  // backtick, dollar and backslash into numeric entities.
  EXPECT_NE(read_text(p / "frontend/src/index.html").find("<title>A&amp;B &lt;x&gt; &quot;q&quot; {{v}} `${z}` \\</title>"),
            std::string::npos);
  EXPECT_NE(read_text(p / "frontend/src/app/app.component.ts")
                .find("<h1>A&amp;B &lt;x&gt; &quot;q&quot; &#123;&#123;v&#125;&#125; &#96;&#36;&#123;z&#125;&#96; "
                      "&#92;</h1>"),
            std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(read_text(p / "backend/appsettings.json"))["ConnectionStrings"]["Default"],
            "server=localhost;port=3306;database=yelt_generated;user=yelt;password=s3cr\"et");
}

// Each row gives the skip switch, the body of each fake tool, and whether node_modules exists. It
// also gives either the expected summary tail or the expected error prefix.
TEST_F(CompileApplicationTest, VerificationWithFakeTools) {
  struct Case {
    const char* name;
    std::string skip;
    std::string dotnet;  // empty: no dotnet at all
    std::string npm;
    bool node_modules;
    std::string result;  // the summary's tail, or the error
  } cases[] = {
      {"switch 1", "1", "exit 1", "exit 1", true, "skipped, frontend verification: skipped)."},
      {"both pass", " 1", "echo built api", "echo built ui", true, "passed, frontend verification: passed)."},
      {"no node_modules", "true", "echo built api", "exit 1", false, "passed, frontend verification: skipped)."},
      {"no dotnet", "", "", "echo ui", true, "skipped, frontend verification: passed)."},
      {"backend fails", "", "echo unable to run x >&2; exit 1", "echo ui", true,
       "backend verification failed: unable to run x"},
      {"frontend fails", "", "echo api", "echo broken >&2; exit 2", true, "frontend verification failed: broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wiping the dir makes each row start with no project, no fakes and no *.calls files.
    stdfs::remove_all(dir.path());
    stdfs::create_directories(dir.path());
    if (!c.dotnet.empty()) fake("dotnet", "echo \"$PWD $*\" >> \"$(dirname \"$0\")/dotnet.calls\"; " + c.dotnet);
    fake("npm", "echo \"$PWD $*\" >> \"$(dirname \"$0\")/npm.calls\"; " + c.npm);
    // Frontend verification runs only when node_modules exists. Without it, npm is never called.
    if (c.node_modules) stdfs::create_directories(projects() / "tracker" / "frontend" / "node_modules");
    auto out = compile_application(compile_job("compile-application", test::kMinimalApplicationPayload), "pi",
                                   settings(c.skip));
    const auto log = projects() / "tracker" / ".yelt" / "compilation-log.json";
    // A failing tool makes the job fail with its stderr in the message. The scaffold already
    // exists but the compilation log does not, which shows verification runs after the files are
    // written and before the log.
    if (c.result.find("failed") != std::string::npos) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().display().rfind(c.result, 0), 0u) << out.error().display();
      EXPECT_FALSE(stdfs::exists(log));
      EXPECT_TRUE(stdfs::exists(projects() / "tracker" / "README.md"));
      continue;
    }
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_NE(out->summary.find("(backend verification: " + c.result), std::string::npos) << out->summary;
    const auto written = nlohmann::json::parse(read_text(log));
    EXPECT_EQ(written["status"], "built");
    // With the switch on, the tools are never started, and the log's details name the environment
    // switch.
    if (c.skip == "1") {
      EXPECT_FALSE(stdfs::exists(dir.path() / "bin" / "dotnet.calls"));
      EXPECT_EQ(written["verification"]["frontendNgBuild"]["details"],
                "Verification skipped by YELT_SKIP_APPLICATION_BUILD_VERIFICATION.");
    }
    if (std::string(c.name) == "both pass") {
      // dotnet runs "build" in backend/ and npm runs "run build" in frontend/. The tool's stdout
      // becomes the details text.
      EXPECT_EQ(read_text(dir.path() / "bin" / "dotnet.calls"), (projects() / "tracker" / "backend").string() + " build\n");
      EXPECT_EQ(read_text(dir.path() / "bin" / "npm.calls"), (projects() / "tracker" / "frontend").string() + " run build\n");
      EXPECT_EQ(written["verification"]["backendDotnetBuild"]["details"], "built api");
    }
    if (std::string(c.name) == "no node_modules") {
      EXPECT_FALSE(stdfs::exists(dir.path() / "bin" / "npm.calls"));
      EXPECT_EQ(written["verification"]["frontendNgBuild"]["details"],
                "Frontend dependencies are not installed on the Ostrel Agent; ng build was skipped.");
    }
    if (std::string(c.name) == "no dotnet") {
      // A missing dotnet program counts as skipped rather than failed, and its details start with
      // "unable to run".
      EXPECT_EQ(written["verification"]["backendDotnetBuild"]["details"].get<std::string>().rfind("unable to run", 0), 0u);
    }
  }
}

TEST_F(CompileApplicationTest, HungBuildIsKilledAtTheDeadline) {
  // The fake starts a long sleep in the background, records its pid and waits, so the kill has to
  // reach the grandchild too.
  fake("dotnet", "sleep 600 & echo $! > \"$(dirname \"$0\")/child.pid\"; wait");
  auto s = settings("");
  // A one-second deadline keeps the test short and appears in the error text as "1 seconds".
  s.build_deadline = std::chrono::seconds(1);
  auto out = compile_application(compile_job("compile-application", test::kMinimalApplicationPayload), "pi", s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "backend verification failed: " + s.dotnet_program +
                                       " did not exit within 1 seconds and was killed");
  const pid_t child = std::stoi(read_text(dir.path() / "bin" / "child.pid"));
  // Gone, or a zombie waiting for whoever inherited it.
  EXPECT_TRUE(ov::test::process_ended(child)) << read_text("/proc/" + std::to_string(child) + "/stat");
  // A timed-out build counts as a failure, so no compilation log is written.
  EXPECT_FALSE(stdfs::exists(projects() / "tracker" / ".yelt" / "compilation-log.json"));
}

TEST_F(CompileApplicationTest, UnsafeFallbackAndPlantedProjectLink) {
  // "%%" normalises to nothing, so the id ".." becomes the folder name and is refused before
  // anything is created.
  auto bad = compile_application(compile_job("compile-application", R"({"applicationId": "..", "applicationName": "n",
    "projectSlug": "%%", "projectPath": "", "builderPrompt": "", "sessionSources": []})"), "pi", settings());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "compile-application job payload was invalid: applicationId cannot be used as a folder name");
  EXPECT_TRUE(stdfs::is_empty(dir.path()));

  ov::test::TempDir victim;
  test::write_text(victim.path() / "README.md", "mine");
  stdfs::create_directories(projects());
  // The project folder is a link into another directory. The write must fail with an I/O error and
  // leave that directory unchanged.
  stdfs::create_directory_symlink(victim.path(), projects() / "tracker");
  auto out = compile_application(compile_job("compile-application", test::kMinimalApplicationPayload), "pi",
                                 settings());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display().rfind("I/O error: ", 0), 0u);
  EXPECT_EQ(read_text(victim.path() / "README.md"), "mine");
  EXPECT_FALSE(stdfs::exists(victim.path() / "frontend"));
}

// ---- Builds in a data tree that another user owns (needs root: only root changes owners) ----

constexpr uid_t kNobodyId = 65534;

// lstat reads a link's own owner rather than its target's. The function returns -1 cast to uid_t
// when the path cannot be read.
uid_t owner_uid(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// These tests change file owners, so SetUp skips the whole fixture unless it runs as root.
class ForeignDataTreeTest : public CompileApplicationTest {
 protected:
  // Stand-in tools that say whom they ran as and leave build output where they ran.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners and users needs root";
    ::chmod(dir.path().c_str(), 0755);  // mkdtemp makes it 0700
    for (const char* tool : {"dotnet", "npm"}) {
      // Each tool logs that it ran, leaves a build-output file in its working directory, and
      // prints the ids, HOME and USER it ran with.
      fake(tool, "echo ran >> \"$(dirname \"$0\")/" + std::string(tool) +
                     ".calls\"; touch build-output; "
                     "echo \"uid=$(id -u) gid=$(id -g) groups=$(id -G) home=$HOME user=$USER\"");
      ::chmod((dir.path() / "bin" / tool).c_str(), 0755);
    }
    ::chmod((dir.path() / "bin").c_str(), 0755);
    // The data root and node_modules are created up front so that both verifications run.
    ASSERT_TRUE(resolve_application_yelt_root(dir.path().string()));
    stdfs::create_directories(projects() / "tracker" / "frontend" / "node_modules");
  }
  stdfs::path project() const { return projects() / "tracker"; }
  // Passing "" enables verification for every compile in this fixture.
  DResult<CloudJobExecution> compile() const {
    return compile_application(compile_job("compile-application", test::kMinimalApplicationPayload), "pi",
                               settings(""));
  }
  nlohmann::json log() const { return nlohmann::json::parse(read_text(project() / ".yelt/compilation-log.json")); }
};

// Builds run as the owner of the data root, or as the owner of its base if that is not root. The
// project files take the same owner, and when both are root everything stays as root.
TEST_F(ForeignDataTreeTest, BuildsRunAsTheOwnerOfTheDataTreeAndTheProjectIsTheirs) {
  struct Case {
    const char* name;
    uid_t root_owner;  // of ".yelt_me_data"
    uid_t base_owner;  // of the folder that holds it
    std::string ran_as;  // the start of what the tools print
    uid_t files_owner;
  } cases[] = {
      // As before: the daemon's own user and environment.
      {"root owns both", 0, 0, "uid=0 gid=0 ", 0},
      {"another user owns the data root", kNobodyId, 0,
       "uid=65534 gid=65534 groups=65534 home=/nonexistent user=nobody", kNobodyId},
      // The base's owner could swap the root, or plant build files in the folders above.
      {"another user owns the base", 0, kNobodyId,
       "uid=65534 gid=65534 groups=65534 home=/nonexistent user=nobody", kNobodyId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(project());
    stdfs::create_directories(project() / "frontend" / "node_modules");
    // The owners of the base and of the data root are set anew for each row.
    ASSERT_EQ(::chown(dir.path().c_str(), c.base_owner, c.base_owner), 0);
    ASSERT_EQ(::chown((projects().parent_path()).c_str(), c.root_owner, c.root_owner), 0);
    auto out = compile();
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_NE(out->summary.find("(backend verification: passed, frontend verification: passed)."),
              std::string::npos);
    for (const char* check : {"backendDotnetBuild", "frontendNgBuild"}) {
      const std::string details = log()["verification"][check]["details"];
      // For nobody, the groups, HOME and USER come from its password entry rather than from the
      // daemon's environment.
      EXPECT_TRUE(details.starts_with(c.ran_as)) << check << ": " << details;
    }
    // The builds could write their output.
    EXPECT_TRUE(stdfs::exists(project() / "backend" / "build-output"));
    EXPECT_TRUE(stdfs::exists(project() / "frontend" / "build-output"));
    // Every folder and file of the project is the owner's; nothing above it changed hands.
    EXPECT_EQ(owner_uid(project()), c.files_owner);
    for (const auto& entry : stdfs::recursive_directory_iterator(project())) {
      if (entry.path().filename() == "build-output" || entry.path().filename() == "node_modules") continue;
      EXPECT_EQ(owner_uid(entry.path()), c.files_owner) << entry.path();
    }
    // Projects was created by the root fixture and keeps its owner.
    EXPECT_EQ(owner_uid(projects()), 0u);
    EXPECT_EQ(owner_uid(projects().parent_path()), c.root_owner);
    EXPECT_EQ(owner_uid(dir.path()), c.base_owner);
  }
}

TEST_F(ForeignDataTreeTest, AnOwnerWithoutAPasswordEntryNeverGetsARootBuild) {
  // This uid has no password entry, so no user can be looked up for it.
  const uid_t unknown = 4000000000u;
  ASSERT_EQ(::chown(projects().parent_path().c_str(), unknown, unknown), 0);
  auto out = compile();
  // The compile still succeeds, but both verifications are skipped with a "no user with uid"
  // detail and neither tool is started.
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_NE(out->summary.find("(backend verification: skipped, frontend verification: skipped)."), std::string::npos);
  const auto s = settings("");
  EXPECT_EQ(log()["verification"]["backendDotnetBuild"]["details"],
            "unable to run " + s.dotnet_program + ": no user with uid 4000000000");
  EXPECT_EQ(log()["verification"]["frontendNgBuild"]["details"],
            "unable to run " + s.npm_program + ": no user with uid 4000000000");
  EXPECT_FALSE(stdfs::exists(dir.path() / "bin" / "dotnet.calls"));
  EXPECT_FALSE(stdfs::exists(dir.path() / "bin" / "npm.calls"));
  // The project files are still given the unknown uid as owner.
  EXPECT_EQ(owner_uid(project() / "README.md"), unknown);
}

// A file planted as a hard link to one outside the project is neither written nor re-owned.
TEST_F(ForeignDataTreeTest, AHardLinkedFileKeepsItsOwner) {
  ov::test::TempDir outside;
  const auto victim = outside.path() / "shadow";
  test::write_text(victim, "root's");
  ASSERT_EQ(::chown(projects().parent_path().c_str(), kNobodyId, kNobodyId), 0);
  stdfs::create_directories(project());
  // README.md inside the project is made a second name for a root-owned file outside it.
  stdfs::create_hard_link(victim, project() / "README.md");
  auto out = compile();
  ASSERT_FALSE(out);
  // The link count is checked before writing or changing the owner. The job fails before any build
  // runs, so dotnet never logs a call.
  EXPECT_EQ(out.error().display(),
            "I/O error: '" + (project() / "README.md").string() + "' has more than one hard link");
  EXPECT_EQ(owner_uid(victim), 0u);
  EXPECT_EQ(read_text(victim), "root's");
  EXPECT_FALSE(stdfs::exists(dir.path() / "bin" / "dotnet.calls"));
}

}  // namespace
}  // namespace ov::jobs

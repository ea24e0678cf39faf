// The check-for-updates job with local manifest files and real status and history files.
#include "daemon/jobs/update_check.hpp"

#include <gtest/gtest.h>

#include "daemon/updates/history.hpp"
#include "daemon/updates/status.hpp"
#include "job_world.hpp"

namespace ov::jobs {
namespace {

namespace stdfs = std::filesystem;
using test_world::JobWorld;
using test_world::write_file;

// Builds the manifest JSON text with schemaVersion 1 and one object per pair, the component name
// first and its latestVersion second. For example {{"a","1"}} gives
// {"schemaVersion":1,"components":[{"component":"a","latestVersion":"1"}]}, and an empty list
// gives an empty components array.
std::string manifest_with(const std::vector<std::pair<std::string, std::string>>& components) {
  std::string text = R"({"schemaVersion":1,"components":[)";
  for (std::size_t i = 0; i < components.size(); ++i) {
    // The comma goes before every entry after the first, so the array never ends with a trailing
    // comma.
    text += std::string(i ? "," : "") + R"({"component":")" + components[i].first + R"(","latestVersion":")" +
            components[i].second + R"("})";
  }
  return text + "]}";
}

// Each case gets a fresh JobWorld, so no status or history file exists beforehand and the run must
// leave exactly one history entry.
TEST(UpdateCheckTest, EachBranchSavesTheStatusThenAppendsOneEntry) {
  struct Case {
    std::string name;
    std::optional<std::string> source;  // "{DIR}" stands for the temp directory
    std::optional<std::string> manifest;  // written to {DIR}/manifest.json
    std::string state;                    // execution and history entry
    std::string summary;
    // An empty value means the saved status's status field is not checked for this case.
    std::string status;  // the saved status's `status`
  };
  const std::vector<Case> cases = {
      {"no source", std::nullopt, std::nullopt, "unconfigured",
       "No update manifest is configured for kiosk.", "unconfigured"},
      {"blank source", "  \t ", std::nullopt, "unconfigured", "No update manifest is configured for kiosk.",
       "unconfigured"},
      {"nothing newer", " {DIR}/manifest.json ", manifest_with({{"ov-daemon", "0.0.1"}}), "succeeded",
       "No updates available for kiosk.", ""},
      {"one newer", "{DIR}/manifest.json", manifest_with({{"ov-daemon", "9.0.0"}, {"ov-local-api", "9.0.0"}}),
       "succeeded", "1 update is available for kiosk.", ""},
      {"three newer", "{DIR}/manifest.json",
       manifest_with({{"ov-daemon", "9.0.0"}, {"yelt-ostrel-daemon", "9.1"}, {"ostrel-agent", "9.0.0"}}),
       "succeeded", "3 updates are available for kiosk.", ""},
      {"unreachable", "https://127.0.0.1:1/manifest.json", std::nullopt, "failed",
       "Check updates failed on kiosk: ", "error"},
      {"failure text with a secret", "{DIR}/secret-manifest.json", std::nullopt, "failed",
       "Check updates failed on kiosk: <redacted>", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobWorld w;
    // Every case runs with the same ostrel version in the health snapshot.
    w.context.health_snapshot.runtime_artifacts.ostrel_version = "ostrel 1.4.2";
    if (c.source) {
      std::string source = *c.source;
      // Only the first "{DIR}" is replaced; 5 is its length. The padded " {DIR}/manifest.json "
      // case keeps its spaces, so the job must tolerate whitespace around the source.
      if (auto at = source.find("{DIR}"); at != std::string::npos) source.replace(at, 5, w.dir.path().string());
      w.context.update_manifest_source = source;
    }
    // Only manifest.json is ever written, so the secret-manifest.json source names a file that
    // does not exist and that run fails.
    if (c.manifest) write_file(w.dir.path() / "manifest.json", *c.manifest);

    auto r = run_update_check(w.context, "kiosk");
    // A failed check still returns an ok result; the failure is carried in state and summary.
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->state, c.state == "unconfigured" ? "succeeded" : c.state);
    // Summaries are compared as prefixes, so a failure summary that appends error text still
    // matches its lead-in.
    EXPECT_EQ(r->summary.substr(0, c.summary.size()), c.summary) << r->summary;

    const auto status = updates::load_update_status(w.context.update_status_path).value();
    ASSERT_TRUE(status.has_value());
    if (!c.status.empty()) {
      EXPECT_EQ(status->status, c.status);
    }
    if (c.state == "failed") {
      EXPECT_EQ(status->note, "The last update refresh failed before any install step ran.");
      // A failure summary, error text included, must stay within 232 characters.
      EXPECT_EQ(r->summary.size() <= 232u, true);
    }
    const auto history = updates::load_update_history(w.context.update_status_path).value();
    ASSERT_EQ(history.entries.size(), 1u);
    EXPECT_EQ(history.entries[0].action, "check-for-updates");
    EXPECT_EQ(history.entries[0].state, c.state);
    EXPECT_EQ(history.entries[0].summary, r->summary);
    // The entry's note must equal the note of the status that was just saved.
    EXPECT_EQ(history.entries[0].note, status->note);
    EXPECT_TRUE(history.entries[0].target_components.empty());
  }
}

TEST(UpdateCheckTest, FailedStatusSaveIsAnErrorAndAppendsNoEntry) {
  {
    JobWorld w;
    // Creating a directory at the status path itself, with a child x inside it, makes the status
    // save fail.
    stdfs::create_directories(stdfs::path(w.context.update_status_path) / "x");
    auto r = run_update_check(w.context, "kiosk");
    ASSERT_FALSE(r.ok());
    // rfind with position 0 checks that the error text begins with "I/O error: ".
    EXPECT_EQ(r.error().display().rfind("I/O error: ", 0), 0u) << r.error().display();
    // The history file was never created, so a failed save appends nothing.
    EXPECT_FALSE(stdfs::exists(updates::update_history_path(w.context.update_status_path)));
  }
}

}  // namespace
}  // namespace ov::jobs

/*
 * Tests the update history file kept beside the update status file: how the state directory and
 * history path come from the status path, how an append writes, trims and versions the JSON, and
 * how a load reads without changing it. An append loads the existing history, moves an unreadable
 * one aside with a single warning, keeps the newest 32 entries and writes through a .tmp file, so
 * a failed write leaves the old file whole. The last test checks how an entry is built from an
 * update status.
 */
#include "daemon/updates/history.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json/record.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "daemon/updates/update_test_files.hpp"
#include "support/temp_dir.hpp"

namespace ov::updates {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace test_files;

// Fixed time and the required manifest_trust keep serialized bytes predictable; only the summary
// differs, so tests can tell entries apart.
UpdateHistoryEntry entry_named(std::string summary) {
  UpdateHistoryEntry e;
  e.recorded_at_unix = 1765550000;
  e.action = "check-for-updates";
  e.state = "succeeded";
  e.summary = std::move(summary);
  e.manifest_trust = "unsigned";
  return e;
}

// Entries old-0 to old-(n-1), oldest first, stored with the given version so trimming and the
// version rewrite can be observed.
std::string history_with(std::size_t n, std::uint16_t version = 1) {
  UpdateHistory h;
  h.version = version;
  for (std::size_t i = 0; i < n; ++i) h.entries.push_back(entry_named("old-" + std::to_string(i)));
  return json::to_pretty(h);
}

TEST(UpdateStateDirTest, ParentOfTheStatusPathOrTheFallback) {
  const struct {
    const char* status_path;
    const char* dir;
  } cases[] = {
      {"", "/var/lib/yelt-ostrel/runtime"},
      {"/", "/var/lib/yelt-ostrel/runtime"},
      {"//", "/var/lib/yelt-ostrel/runtime"},
      {"update-status.json", ""},
      {"/update-status.json", "/"},
      {"/srv/state/update-status.json", "/srv/state"},
      {"state/update-status.json", "state"},
      {"state/update-status.json/", "state"},
  };
  // Empty, root-only and all-slash paths fall back to the runtime directory; a bare file name has
  // an empty parent, and a trailing slash is ignored.
  for (const auto& c : cases) {
    EXPECT_EQ(update_state_dir(c.status_path).string(), c.dir) << "'" << c.status_path << "'";
  }
  // The second argument replaces the default fallback directory.
  EXPECT_EQ(update_state_dir("", "/elsewhere"), "/elsewhere");
  // The history file sits beside the status file, so a bare status name gives a bare history name.
  EXPECT_EQ(update_history_path("update-status.json"), "update-history.json");
}

TEST(UpdateHistoryTest, FirstAppendWritesExactBytesAndMode) {
  ov::test::TempDir dir;
  const auto status_path = dir.path() / "runtime" / "update-status.json";
  UpdateHistoryEntry e = entry_named("No updates available for box.");
  e.manifest_source = "/srv/manifest.json";
  e.warnings = {"w1"};
  e.target_components = {"ov-daemon"};
  // The runtime directory does not exist yet, so the append must create it.
  ASSERT_TRUE(append_update_history_entry(status_path, e));

  const auto path = dir.path() / "runtime" / "update-history.json";
  // Every field is written in a fixed order with two-space indents: null for unset optionals, []
  // for empty lists, and no trailing newline.
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"version\": 1,\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"recorded_at_unix\": 1765550000,\n"
            "      \"action\": \"check-for-updates\",\n"
            "      \"state\": \"succeeded\",\n"
            "      \"summary\": \"No updates available for box.\",\n"
            "      \"manifest_source\": \"/srv/manifest.json\",\n"
            "      \"manifest_trust\": \"unsigned\",\n"
            "      \"signing_key_id\": null,\n"
            "      \"trust_summary\": null,\n"
            "      \"available_update_count\": 0,\n"
            "      \"target_components\": [\n"
            "        \"ov-daemon\"\n"
            "      ],\n"
            "      \"applied_components\": [],\n"
            "      \"unsupported_components\": [],\n"
            "      \"warnings\": [\n"
            "        \"w1\"\n"
            "      ],\n"
            "      \"rollback_performed\": false,\n"
            "      \"note\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  // The file gets mode 0640 and no .tmp file remains after a successful write.
  EXPECT_EQ(file_mode(path), 0640u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "runtime" / "update-history.json.tmp"));
}

TEST(UpdateHistoryTest, KeepsTheNewest32AndRewritesTheVersion) {
  const struct {
    std::size_t stored;
    std::uint16_t version;
    std::size_t kept;
    const char* oldest;
  } cases[] = {
      {0, 1, 1, "new"},
      {31, 1, 32, "old-0"},
      {32, 1, 32, "old-1"},
      {40, 5, 32, "old-9"},
  };
  // For example 40 stored plus the new one is 41, trimmed to 32 by dropping old-0 to old-8, so
  // old-9 is oldest; with 31 stored nothing is dropped.
  for (const auto& c : cases) {
    ov::test::TempDir dir;
    const auto status_path = dir.path() / "update-status.json";
    if (c.stored > 0) write_file(dir.path() / "update-history.json", history_with(c.stored, c.version));
    ASSERT_TRUE(append_update_history_entry(status_path, entry_named("new")));
    auto history = load_update_history(status_path);
    ASSERT_TRUE(history) << history.error().display();
    EXPECT_EQ(history->entries.size(), c.kept) << c.stored;
    EXPECT_EQ(history->entries.front().summary, c.oldest) << c.stored;
    EXPECT_EQ(history->entries.back().summary, "new") << c.stored;
    // The stored version is rewritten as 1, even when it was 5.
    EXPECT_THAT(read_file(dir.path() / "update-history.json"), HasSubstr("\"version\": 1,"));
  }
}

TEST(UpdateHistoryTest, AFileWithoutEntriesReadsAsEmpty) {
  ov::test::TempDir dir;
  // A file with a version but no entries key still loads; the append leaves just the new entry.
  write_file(dir.path() / "update-history.json", "{\"version\": 3}");
  ASSERT_TRUE(append_update_history_entry(dir.path() / "update-status.json", entry_named("only")));
  auto history = load_update_history(dir.path() / "update-status.json");
  ASSERT_TRUE(history);
  ASSERT_EQ(history->entries.size(), 1u);
  EXPECT_EQ(history->entries[0].summary, "only");
}

TEST(UpdateHistoryTest, AnUnreadableHistoryIsMovedAsideAndANewOneStarted) {
  // Invalid JSON, and an entry without the required manifest_trust.
  for (const std::string& bad : {std::string("{\"version\": 1, \"entries\": [ broken"),
                                std::string("{\"version\":1,\"entries\":[{\"recorded_at_unix\":1,\"action\":\"a\","
                                            "\"state\":\"s\",\"summary\":\"x\",\"available_update_count\":0,"
                                            "\"rollback_performed\":false}]}")}) {
    ov::test::TempDir dir;
    const auto path = dir.path() / "update-history.json";
    write_file(path, bad);
    std::vector<std::string> lines;
    // The writer captures log lines; it is reset to empty afterwards so later tests log normally.
    log::set_writer([&](std::string_view line) { lines.emplace_back(line); });
    auto appended = append_update_history_entry(dir.path() / "update-status.json", entry_named("fresh"));
    log::set_writer({});
    ASSERT_TRUE(appended) << appended.error().display();

    auto history = load_update_history(dir.path() / "update-status.json");
    ASSERT_TRUE(history);
    ASSERT_EQ(history->entries.size(), 1u);
    EXPECT_EQ(history->entries[0].summary, "fresh");

    std::vector<std::filesystem::path> aside;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      // The moved-aside name starts with update-history.json.corrupt- and has a suffix that is not
      // fixed.
      if (e.path().filename().string().rfind("update-history.json.corrupt-", 0) == 0) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), bad);
    // Exactly one line, a WARN naming the path of the moved-aside file.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("WARN"));
    EXPECT_THAT(lines[0], HasSubstr("path=" + aside[0].string()));
  }
}

TEST(UpdateHistoryTest, LoadOnlyReads) {
  ov::test::TempDir dir;
  const auto status_path = dir.path() / "update-status.json";
  // A missing file loads as a default history, not an error.
  auto missing = load_update_history(status_path);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.value(), UpdateHistory{});

  write_file(dir.path() / "update-history.json", history_with(2, 9));
  auto loaded = load_update_history(status_path);
  ASSERT_TRUE(loaded);
  // Stored as version 9, read back as 1.
  EXPECT_EQ(loaded->version, 1);
  EXPECT_EQ(loaded->entries.size(), 2u);

  write_file(dir.path() / "update-history.json", "[1, 2");
  auto bad = load_update_history(status_path);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().display(), HasSubstr("JSON error"));
  // A load reports the JSON error and, unlike an append, leaves the invalid file where it is.
  EXPECT_EQ(read_file(dir.path() / "update-history.json"), "[1, 2");
}

TEST(UpdateHistoryTest, AFailedWriteLeavesTheOldFileWhole) {
  ov::test::TempDir dir;
  const auto path = dir.path() / "update-history.json";
  const std::string old = history_with(3);
  write_file(path, old);
  // A non-empty directory at the temporary path makes the write fail; the original must stay byte
  // for byte.
  std::filesystem::create_directories(dir.path() / "update-history.json.tmp" / "blocker");
  auto appended = append_update_history_entry(dir.path() / "update-status.json", entry_named("lost"));
  ASSERT_FALSE(appended);
  EXPECT_THAT(appended.error().display(), HasSubstr("I/O error"));
  EXPECT_EQ(read_file(path), old);
}

TEST(UpdateHistoryEntryTest, CopiesTheStatusAndCountsItsAvailableComponents) {
  UpdateStatus status;
  status.manifest_source = "https://updates.example/manifest.json";
  status.manifest_trust = "verified";
  status.signing_key_id = "key-1";
  status.trust_summary = "Verified signed update manifest with key key-1.";
  status.warnings = {"a", "b"};
  // Three of the four components are available, so available_update_count is 3.
  for (bool available : {true, false, true, true}) {
    UpdateComponentStatus c;
    c.component = "x";
    c.available = available;
    status.components.push_back(c);
  }
  // Taken before the build, so the recorded time must be at least this value.
  const std::uint64_t before = now_unix_seconds();
  auto e = build_update_history_entry("apply-updates", "failed", status, "summary", {"x"}, {}, {"y"}, true, "n");
  EXPECT_GE(e.recorded_at_unix, before);
  EXPECT_EQ(e.available_update_count, 3u);
  EXPECT_EQ(e.manifest_source, status.manifest_source);
  EXPECT_EQ(e.manifest_trust, "verified");
  EXPECT_EQ(e.signing_key_id, "key-1");
  EXPECT_EQ(e.trust_summary, status.trust_summary);
  EXPECT_THAT(e.warnings, ElementsAre("a", "b"));
  EXPECT_THAT(e.target_components, ElementsAre("x"));
  EXPECT_THAT(e.unsupported_components, ElementsAre("y"));
  EXPECT_TRUE(e.rollback_performed);
  EXPECT_EQ(e.note, "n");

  // An unconfigured status gives manifest trust unknown and no source, key or trust summary.
  auto unconfigured = build_update_history_entry("check-for-updates", "unconfigured", unconfigured_update_status(5),
                                                 "s", {}, {}, {}, false, std::nullopt);
  EXPECT_EQ(unconfigured.manifest_trust, "unknown");
  EXPECT_EQ(unconfigured.manifest_source, std::nullopt);
  EXPECT_EQ(unconfigured.signing_key_id, std::nullopt);
  EXPECT_EQ(unconfigured.trust_summary, std::nullopt);
}

}  // namespace
}  // namespace ov::updates

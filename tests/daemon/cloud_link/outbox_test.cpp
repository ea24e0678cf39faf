/*
 * Checks how the cloud outbox is written to and read from its JSON file. It covers the exact saved
 * text and 0640 file mode, the reader's acceptance rules, how retry records are filtered on load,
 * and what happens to a file that cannot be parsed. Plain loads report errors and never write.
 * Loading for change and queueing an entry move an unreadable file aside under a .corrupt- name
 * and continue with an empty outbox. Each test works in its own temporary directory.
 */
#include "daemon/cloud_link/outbox.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>

#include <fstream>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "daemon/cloud_link/outbox_replay.hpp"
#include "daemon/cloud_link/outbox_queue.hpp"
#include "support/temp_dir.hpp"

namespace ov::cloud_link {
namespace {

// Base Unix time for the example; entry and retry times are offsets from it, so T + 60 appears as
// 1765500060 in kExampleText.
constexpr std::uint64_t T = 1765500000;

// Builds one job-status and one gateway-turn-chunk entry with a retry record for each, keyed as
// kind:device_id:id; this is the value whose saved form must equal kExampleText byte for byte.
CloudOutbox example_outbox() {
  CloudOutbox outbox;
  CloudOutboxEntry::JobStatus job;
  job.queued_at_unix = T;
  job.device_id = "dev-01";
  job.job_id = "job-17";
  job.request.state = "failed";
  job.request.progress_percent = 100;
  job.request.summary = "Restart failed: unit not found";
  outbox.entries.push_back(CloudOutboxEntry{job});

  CloudOutboxEntry::GatewayTurnChunk chunk;
  chunk.queued_at_unix = T + 60;
  chunk.device_id = "dev-01";
  chunk.turn_id = "turn-5";
  chunk.request.content = "Hello";
  chunk.request.sequence = 3;
  chunk.request.is_final = false;
  outbox.entries.push_back(CloudOutboxEntry{chunk});

  // Retry fields are attempts, next attempt time, last attempt time and last error. Assigning the
  // chunk key first has no effect on the output, because the written text lists retry records in
  // key order.
  outbox.retry["gateway-turn-chunk:dev-01:turn-5"] = {2, T + 120, T + 60, "Queued after cloud write failure."};
  outbox.retry["job-status:dev-01:job-17"] = {1, T + 30, T, "Queued after cloud write failure."};
  return outbox;
}

// Expected file bytes: two-space indentation, no trailing newline, kind first in each entry, entry
// keys in snake_case and request keys in camelCase.
const std::string kExampleText =
    "{\n"
    "  \"version\": 1,\n"
    "  \"entries\": [\n"
    "    {\n"
    "      \"kind\": \"job-status\",\n"
    "      \"queued_at_unix\": 1765500000,\n"
    "      \"device_id\": \"dev-01\",\n"
    "      \"job_id\": \"job-17\",\n"
    "      \"request\": {\n"
    "        \"state\": \"failed\",\n"
    "        \"progressPercent\": 100,\n"
    "        \"summary\": \"Restart failed: unit not found\"\n"
    "      }\n"
    "    },\n"
    "    {\n"
    "      \"kind\": \"gateway-turn-chunk\",\n"
    "      \"queued_at_unix\": 1765500060,\n"
    "      \"device_id\": \"dev-01\",\n"
    "      \"turn_id\": \"turn-5\",\n"
    "      \"request\": {\n"
    "        \"content\": \"Hello\",\n"
    "        \"sequence\": 3,\n"
    "        \"isFinal\": false\n"
    "      }\n"
    "    }\n"
    "  ],\n"
    "  \"retry\": {\n"
    "    \"gateway-turn-chunk:dev-01:turn-5\": {\n"
    "      \"attempts\": 2,\n"
    "      \"nextAttemptUnix\": 1765500120,\n"
    "      \"lastAttemptUnix\": 1765500060,\n"
    "      \"lastError\": \"Queued after cloud write failure.\"\n"
    "    },\n"
    "    \"job-status:dev-01:job-17\": {\n"
    "      \"attempts\": 1,\n"
    "      \"nextAttemptUnix\": 1765500030,\n"
    "      \"lastAttemptUnix\": 1765500000,\n"
    "      \"lastError\": \"Queued after cloud write failure.\"\n"
    "    }\n"
    "  }\n"
    "}";

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Wraps entry JSON into a minimal version-1 document with no retry member, which the reader
// accepts.
std::string entry_text(const std::string& kind_and_fields) {
  return "{\"version\":1,\"entries\":[" + kind_and_fields + "]}";
}

// Every field a job-status entry needs apart from kind, so cases can put kind before, after or
// nowhere.
const std::string kJobFields =
    "\"queued_at_unix\":5,\"device_id\":\"d\",\"job_id\":\"j\","
    "\"request\":{\"state\":\"done\",\"progressPercent\":100,\"summary\":\"ok\"}";

TEST(OutboxFileTest, ExampleIsWrittenByteForByte) {
  ov::test::TempDir dir;
  auto path = dir.path() / "cloud-outbox.json";
  ASSERT_TRUE(save_cloud_outbox(path, example_outbox()));
  EXPECT_EQ(fs::read_file(path).value(), kExampleText);
  // Only the permission bits are compared: the saved file must be 0640.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Loading and writing again must reproduce the same bytes, so a load-save cycle of this outbox
  // gives identical text.
  auto loaded = load_cloud_outbox(path);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(write_cloud_outbox_text(*loaded), kExampleText);
}

TEST(OutboxFileTest, EmptyOutboxAndMissingFile) {
  // An empty outbox still writes an empty entries array and an empty retry object.
  EXPECT_EQ(write_cloud_outbox_text(CloudOutbox{}), "{\n  \"version\": 1,\n  \"entries\": [],\n  \"retry\": {}\n}");
  ov::test::TempDir dir;
  // Neither the file nor its two parent directories exist. Loading yields an empty outbox without
  // creating them, and saving then creates the directories.
  auto path = dir.path() / "missing" / "deeper" / "cloud-outbox.json";
  auto loaded = load_cloud_outbox(path);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->entries.empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
  ASSERT_TRUE(save_cloud_outbox(path, *loaded));
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(OutboxFileTest, TextEscapes) {
  CloudOutbox outbox;
  CloudOutboxEntry::GatewayTurnChunk chunk;
  chunk.device_id = "d";
  chunk.turn_id = "t";
  chunk.request.content = "a\nb\tc/\xC3\xA9\x1B\"\\";
  outbox.entries.push_back(CloudOutboxEntry{chunk});
  std::string text = write_cloud_outbox_text(outbox);
  EXPECT_NE(text.find("\"content\": \"a\\nb\\tc/\xC3\xA9\\u001b\\\"\\\\\""), std::string::npos) << text;
  auto back = read_cloud_outbox_text(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<CloudOutboxEntry::GatewayTurnChunk>(back->entries[0].value).request.content,
            chunk.request.content);
}

TEST(OutboxFileTest, ReaderRules) {
  struct Case {
    const char* label;
    std::string text;
    bool ok;
  };
  // The rules shown here: kind may appear anywhere, or an entry may be a positional array. Unknown
  // keys are ignored, and retry is optional but may not be null. Only line breaks may follow the
  // document. Version 7 is accepted while 70000 and -1 are not. Duplicate keys inside an entry or
  // a request fail.
  std::vector<Case> cases = {
      {"kind last", entry_text("{" + kJobFields + ",\"kind\":\"job-status\"}"), true},
      {"array form", entry_text("[\"job-status\",5,\"d\",\"j\",{\"state\":\"s\",\"progressPercent\":1,\"summary\":\"x\"}]"), true},
      {"unknown keys everywhere",
       "{\"version\":1,\"extra\":[1],\"entries\":[{\"kind\":\"job-status\",\"turn_id\":\"x\"," + kJobFields +
           "}],\"retry\":{\"job-status:d:j\":{\"attempts\":1,\"nextAttemptUnix\":2,\"lastAttemptUnix\":1,\"more\":true}}}",
       true},
      {"no retry", "{\"version\":1,\"entries\":[]}", true},
      {"trailing line feeds", "{\"version\":1,\"entries\":[]}\n\n\r\n", true},
      {"version 7", "{\"version\":7,\"entries\":[]}", true},
      {"empty file", "", false},
      {"white space only", "  \n", false},
      {"trailing text", "{\"version\":1,\"entries\":[]} x", false},
      {"version 70000", "{\"version\":70000,\"entries\":[]}", false},
      {"version -1", "{\"version\":-1,\"entries\":[]}", false},
      {"version as text", "{\"version\":\"1\",\"entries\":[]}", false},
      {"no entries", "{\"version\":1}", false},
      {"retry null", "{\"version\":1,\"entries\":[],\"retry\":null}", false},
      {"no kind", entry_text("{" + kJobFields + "}"), false},
      {"duplicate kind", entry_text("{\"kind\":\"job-status\",\"kind\":\"job-status\"," + kJobFields + "}"), false},
      {"capitalised kind", entry_text("{\"kind\":\"Job-status\"," + kJobFields + "}"), false},
      {"kind not text", entry_text("{\"kind\":1," + kJobFields + "}"), false},
      {"job without job_id",
       entry_text("{\"kind\":\"job-status\",\"queued_at_unix\":5,\"device_id\":\"d\",\"request\":{\"state\":\"s\","
                  "\"progressPercent\":1,\"summary\":\"x\"}}"),
       false},
      {"request missing a required key",
       entry_text("{\"kind\":\"job-status\",\"queued_at_unix\":5,\"device_id\":\"d\",\"job_id\":\"j\","
                  "\"request\":{\"state\":\"s\",\"summary\":\"x\"}}"),
       false},
      {"duplicate key in a request",
       entry_text("{\"kind\":\"job-status\",\"queued_at_unix\":5,\"device_id\":\"d\",\"job_id\":\"j\","
                  "\"request\":{\"state\":\"s\",\"state\":\"t\",\"progressPercent\":1,\"summary\":\"x\"}}"),
       false},
      {"fraction", entry_text("{\"kind\":\"job-status\",\"queued_at_unix\":5.5,\"device_id\":\"d\",\"job_id\":\"j\"}"),
       false},
  };
  // The label, plus the reader's message on failure, is printed so that a mismatching case can be
  // identified.
  for (const auto& c : cases) {
    auto r = read_cloud_outbox_text(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.label << (r.ok() ? "" : ": " + r.error().display());
  }
}

TEST(OutboxFileTest, RetryRecordsOnLoad) {
  ov::test::TempDir dir;
  auto path = dir.path() / "cloud-outbox.json";
  // Two entries with one key, a duplicated retry member (the later wins), an orphan record.
  write_text(path, "{\"version\":3,\"entries\":[{\"kind\":\"job-status\"," + kJobFields + "},{\"kind\":\"job-status\"," +
                       kJobFields +
                       "}],\"retry\":{\"job-status:d:j\":{\"attempts\":1,\"nextAttemptUnix\":2,\"lastAttemptUnix\":1},"
                       "\"job-status:d:j\":{\"attempts\":4,\"nextAttemptUnix\":9,\"lastAttemptUnix\":8,\"lastError\":null},"
                       "\"telemetry:gone\":{\"attempts\":1,\"nextAttemptUnix\":2,\"lastAttemptUnix\":1}}}");
  auto loaded = load_cloud_outbox(path);
  ASSERT_TRUE(loaded) << loaded.error().display();
  // Whatever version the file states, the loaded outbox is version 1. Both entries sharing one key
  // are kept.
  EXPECT_EQ(loaded->version, 1);
  EXPECT_EQ(loaded->entries.size(), 2u);
  // Only the record whose key matches an entry survives, and its null lastError loads as nullopt.
  ASSERT_EQ(loaded->retry.size(), 1u);
  EXPECT_EQ(loaded->retry.at("job-status:d:j"), (CloudOutboxRetryState{4, 9, 8, std::nullopt}));
  // The load never writes: the orphan stays in the file until the next save.
  EXPECT_NE(fs::read_file(path).value().find("telemetry:gone"), std::string::npos);
  // Saving writes version 1, drops the orphan and keeps lastError as an explicit null.
  ASSERT_TRUE(save_cloud_outbox(path, *loaded));
  std::string saved = fs::read_file(path).value();
  EXPECT_EQ(saved.find("telemetry:gone"), std::string::npos);
  EXPECT_NE(saved.find("\"version\": 1,"), std::string::npos);
  EXPECT_NE(saved.find("\"lastError\": null"), std::string::npos);
}

TEST(OutboxFileTest, LoadErrorsAndSaveFailures) {
  ov::test::TempDir dir;
  auto bad = dir.path() / "bad.json";
  // A truncated document is a JSON error whose text includes the line position.
  write_text(bad, "{\"version\":1,");
  auto json_error = load_cloud_outbox(bad);
  ASSERT_FALSE(json_error);
  EXPECT_TRUE(std::holds_alternative<json::JsonError>(json_error.error().variant()));
  EXPECT_NE(json_error.error().display().find(" at line "), std::string::npos);

  auto not_utf8 = dir.path() / "latin1.json";
  // A byte that is not valid UTF-8 is reported as an I/O error, not a JSON error, even though the
  // rest parses.
  write_text(not_utf8, "{\"version\":1,\"entries\":[],\"x\":\"\xE9\"}");
  auto io_error = load_cloud_outbox(not_utf8);
  ASSERT_FALSE(io_error);
  EXPECT_TRUE(std::holds_alternative<IoError>(io_error.error().variant()));

  // A directory at the outbox path makes a plain load fail.
  auto directory = dir.path() / "dir.json";
  std::filesystem::create_directory(directory);
  ASSERT_FALSE(load_cloud_outbox(directory));

  // A directory where the temporary file goes: the save fails and the target is unchanged.
  auto target = dir.path() / "outbox.dat";
  write_text(target, "old");
  std::filesystem::create_directory(dir.path() / "outbox.json.tmp");
  auto saved = save_cloud_outbox(target, example_outbox());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(std::holds_alternative<IoError>(saved.error().variant()));
  EXPECT_EQ(fs::read_file(target).value(), "old");
}

TEST(OutboxFileTest, UnreadableFileIsMovedAsideForChanges) {
  ov::test::TempDir dir;
  auto path = dir.path() / "cloud-outbox.json";
  write_text(path, "{\"version\":1,\"entries\":[{\"kind\":\"job-st");  // cut by a power loss

  // The plain load reports the error and leaves the file alone.
  ASSERT_FALSE(load_cloud_outbox(path));
  EXPECT_TRUE(std::filesystem::exists(path));

  CloudOutboxEntry::JobStatus job;
  job.device_id = "d";
  job.job_id = "j";
  std::vector<std::string> lines;
  // Log lines are captured through a writer callback, and the default writer is restored right
  // after the call.
  log::set_writer([&](std::string_view line) { lines.emplace_back(line); });
  // Queueing loads for change. The unreadable file is renamed to a cloud-outbox.json.corrupt- name
  // and a warning naming that path is logged. The new entry then goes into an empty outbox, so the
  // returned count is 1.
  auto queued = queue_cloud_outbox_entry(path, CloudOutboxEntry{job}, 96);
  log::set_writer({});
  ASSERT_TRUE(queued) << queued.error().display();
  EXPECT_EQ(*queued, 1u);

  std::vector<std::filesystem::path> aside;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().rfind("cloud-outbox.json.corrupt-", 0) == 0) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find(" WARN ov_daemon: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(aside[0].string()), std::string::npos) << lines[0];
  EXPECT_EQ(fs::read_file(aside[0]).value(), "{\"version\":1,\"entries\":[{\"kind\":\"job-st");
  // The rewritten file now holds only the queued entry.
  EXPECT_EQ(load_cloud_outbox(path)->entries.size(), 1u);
}

TEST(OutboxFileTest, WhenTheUnreadableFileCannotBeMovedItsErrorStands) {
  ov::test::TempDir dir;
  // A name so long that the set-aside name cannot exist, so the move fails.
  auto path = dir.path() / (std::string(240, 'o') + ".json");
  write_text(path, "{\"version\":1,\"entries\":[");
  // When the move aside fails, loading for change returns the original JSON error and leaves the
  // bytes in place.
  auto loaded = load_cloud_outbox_for_change(path);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(std::holds_alternative<json::JsonError>(loaded.error().variant()));
  EXPECT_EQ(fs::read_file(path).value(), "{\"version\":1,\"entries\":[");

  CloudSyncConfig config;
  config.outbox_path = path.string();
  CloudBridgeState state;
  // Flushing over the same unreadable file also reports failure.
  EXPECT_FALSE(flush_cloud_outbox(config, state));
}

TEST(OutboxFileTest, AnythingUnreadableInPlaceOfTheFileIsMovedAside) {
  ov::test::TempDir dir;
  auto path = dir.path() / "cloud-outbox.json";
  std::filesystem::create_directories(path / "inside");  // reading fails with an OS error
  auto loaded = load_cloud_outbox_for_change(path);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_TRUE(loaded->entries.empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  // The whole directory was moved aside, contents included, so the subdirectory is found under its
  // new name while the original path is gone.
  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    kept |= std::filesystem::exists(e.path() / "inside");
  }
  EXPECT_TRUE(kept);
}

TEST(OutboxFileTest, EarlierMovedAsideCopiesAreNeverReplaced) {
  ov::test::TempDir dir;
  auto path = dir.path() / "cloud-outbox.json";
  std::set<std::string> kept;
  // Each round writes different invalid text and moves it aside. The set comparison shows that all
  // three copies survive under distinct names.
  for (int round = 0; round < 3; ++round) {
    std::string content = "not json " + std::to_string(round);
    write_text(path, content);
    ASSERT_TRUE(load_cloud_outbox_for_change(path));
    kept.insert(content);
  }
  std::set<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().rfind("cloud-outbox.json.corrupt-", 0) == 0) {
      aside.insert(fs::read_file(e.path()).value());
    }
  }
  EXPECT_EQ(aside, kept);
}

TEST(OutboxFileTest, ClearingTelemetryWritesOnlyWhenSomethingGoes) {
  ov::test::TempDir dir;
  auto path = dir.path() / "cloud-outbox.json";
  // With no file there is nothing to clear, so the remaining count is 0 and no file is created.
  auto left = clear_queued_telemetry_outbox_entry(path, "d");
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 0u);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace ov::cloud_link

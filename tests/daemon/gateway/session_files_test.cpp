/*
 * Exercises the gateway's per-session file tracking: a walk that records each regular file's
 * relative path with a time-and-size stamp, a diff of two such snapshots into generated-file
 * records with content types, and a per-turn capture that locates the session folder under the
 * agent home. Tests build real trees in the fixture's temp folder, including symlinks and a FIFO,
 * and pin modification times with utimensat so stamps are predictable. The capture tests take a
 * snapshot, edit files, take another, then hand both to the diff, mirroring a turn's
 * before-and-after use.
 */
#include "daemon/gateway/session_files.hpp"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "daemon/gateway/gateway_test_support.hpp"
#include "daemon/shell_files/file_roots.hpp"

namespace ov::gateway {
namespace {

using test::GatewayFixture;
using File = cloud_messages::CompleteGatewayTurnGeneratedFile;

// Missing parent folders are created first, so callers can name nested paths in one call. Binary
// mode keeps the byte count equal to the text length, which the size checks rely on.
void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Access and modification time are both set to the same seconds and nanoseconds.
// AT_SYMLINK_NOFOLLOW changes a link's own time, not its target's. ASSERT_EQ in a void helper only
// returns from the helper, so a failure is recorded but the calling test goes on.
void set_mtime(const std::filesystem::path& p, std::int64_t seconds, long nanos) {
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Keys come out in the container's iteration order, so comparing the vector checks both which
// paths were recorded and their order.
std::vector<std::string> keys(const GatewaySessionSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& [k, v] : s) out.push_back(k);
  return out;
}

TEST(SessionFilesTest, WalkRecordsRegularFilesInByteOrderAndFollowsNoLink) {
  GatewayFixture f;
  const auto dir = f.temp.path() / "walk";
  write_file(dir / "a.txt", "abc");
  write_file(dir / "B.txt", "");
  write_file(dir / "out" / "report.csv", "1,2\n");
  write_file(f.temp.path() / "outside" / "secret.txt", "s");
  // Two links and a FIFO sit in the walked folder; none may appear in the snapshot, so only the
  // three regular files are expected.
  std::filesystem::create_symlink(f.temp.path() / "outside" / "secret.txt", dir / "link.txt");
  std::filesystem::create_directory_symlink(f.temp.path() / "outside", dir / "linked-dir");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // 1'700'000'000 s plus 987'654'321 ns becomes 1'700'000'000'987: whole milliseconds, with the
  // sub-millisecond part dropped. The size is 3 for "abc".
  set_mtime(dir / "a.txt", 1'700'000'000, 987'654'321);

  GatewaySessionSnapshot snap;
  auto r = collect_gateway_session_file_snapshot(dir, "", snap);
  ASSERT_TRUE(r) << r.error().display();
  // Byte order puts 'B' (0x42) before 'a' (0x61). The nested file is keyed with a forward slash,
  // and the empty B.txt is still recorded.
  EXPECT_EQ(keys(snap), (std::vector<std::string>{"B.txt", "a.txt", "out/report.csv"}));
  EXPECT_EQ(snap.at("a.txt"), (SessionFileStamp{1'700'000'000'987, 3}));
  EXPECT_EQ(snap.at("out/report.csv").size, 4u);

  // The folder itself swapped for a link is refused, not followed.
  std::filesystem::create_directory_symlink(f.temp.path() / "outside", f.temp.path() / "swapped");
  GatewaySessionSnapshot other;
  EXPECT_FALSE(collect_gateway_session_file_snapshot(f.temp.path() / "swapped", "", other));
  // A refused walk must not leave partial entries in the output map.
  EXPECT_TRUE(other.empty());
}

TEST(SessionFilesTest, GeneratedFilesAreTheNewAndChangedOnes) {
  GatewaySessionSnapshot before = {
      {"same.md", {1000, 5}}, {"touched.md", {1000, 5}}, {"grown.md", {1000, 5}}, {"gone.md", {1000, 5}}};
  GatewaySessionSnapshot after = {{"same.md", {1000, 5}},
                                  {"touched.md", {2000, 5}},
                                  {"grown.md", {1000, 6}},
                                  {"out/Report.PDF", {3000, 7}},
                                  {"/lead.txt", {3000, 1}}};
  // The id has surrounding spaces and comes out as chat-1 in every path. same.md is unchanged and
  // gone.md exists only before, so neither is reported. touched.md differs only in time and
  // grown.md only in size, and both count.
  const auto files = build_gateway_turn_generated_files("  chat-1 ", before, after);
  // Results follow the byte order of the keys: '/' (0x2F) sorts before 'g', 'o' and 't'. The
  // leading slash of /lead.txt is not doubled when joined. The third field is the size from the
  // after stamp.
  EXPECT_EQ(files, (std::vector<File>{
                       {".yelt_me_data/Sessions/chat-1/lead.txt", "text/plain", 1},
                       {".yelt_me_data/Sessions/chat-1/grown.md", "text/markdown", 6},
                       {".yelt_me_data/Sessions/chat-1/out/Report.PDF", "application/pdf", 7},
                       {".yelt_me_data/Sessions/chat-1/touched.md", "text/markdown", 5},
                   }));
}

TEST(SessionFilesTest, ContentTypes) {
  // The extension match ignores case (run.SH, i.JPEG, Report.PDF). Only the text after the last
  // dot of the last path part counts: archive.tar.gz, a dot only in a folder name (dir.md/plain),
  // .env, README and a trailing dot all get the octet-stream default, while ..md and
  // sub/.hidden.json still match.
  const std::pair<std::string, std::string> cases[] = {
      {"a.md", "text/markdown"},        {"run.SH", "text/x-shellscript"},  {"x.ts", "text/plain"},
      {"d.csv", "text/csv"},            {"s.css", "text/css"},             {"i.gif", "image/gif"},
      {"p.htm", "text/html"},           {"p.html", "text/html"},           {"i.jpg", "image/jpeg"},
      {"i.JPEG", "image/jpeg"},         {"l.log", "text/plain"},           {"q.sql", "text/plain"},
      {"t.txt", "text/plain"},          {"t.text", "text/plain"},          {"Report.PDF", "application/pdf"},
      {"i.png", "image/png"},           {"x.xml", "application/xml"},      {"c.yml", "application/yaml"},
      {"c.yaml", "application/yaml"},   {"z.zip", "application/zip"},      {"j.json", "application/json"},
      {"c.toml", "application/toml"},   {"i.webp", "image/webp"},
      {"archive.tar.gz", "application/octet-stream"},
      {".env", "application/octet-stream"}, {"README", "application/octet-stream"},
      {"dir.md/plain", "application/octet-stream"}, {"..md", "text/markdown"}, {"x.", "application/octet-stream"},
      {"sub/.hidden.json", "application/json"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(gateway_file_content_type(path), type) << path;
}

// Each id is blank, a dot name, contains a separator, or names a folder that was never made. Every
// one gives success with an empty snapshot, not an error. "../x" would reach the x folder holding
// f.txt if it were simply joined, yet that file is never picked up.
TEST(SessionFilesTest, UnsafeNamesAndMissingFoldersGiveAnEmptySnapshot) {
  GatewayFixture f;
  write_file(f.temp.path() / "home" / ".yelt_me_data" / "x" / "f.txt", "x");
  for (const std::string id : {"", "  ", ".", " .. ", "../x", "a/b", "a\\b", "never-created"}) {
    auto snap = capture_gateway_session_file_snapshot_for_turn(id, f.paths);
    ASSERT_TRUE(snap) << id << ": " << snap.error().display();
    EXPECT_TRUE(snap->empty()) << id;
  }
}

TEST(SessionFilesTest, AgentHomeFailureIsReturned) {
  GatewayFixture f;
  write_file(f.temp.path() / "home-file", "not a folder");
  // The agent home points at a regular file, so preparing the home root fails. The capture must
  // pass that same error out, checked by comparing both display strings, rather than returning an
  // empty snapshot.
  f.paths.agent_home = f.temp.path() / "home-file";
  auto home = shell_files::ensure_ostrel_home_root(f.paths.agent_home);
  ASSERT_FALSE(home);
  auto snap = capture_gateway_session_file_snapshot_for_turn("chat-1", f.paths);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().display(), home.error().display());
}

TEST(SessionFilesTest, CaptureOfTheTurnsFolderBeforeAndAfter) {
  GatewayFixture f;
  const auto folder = f.session_folder("chat-1");
  write_file(folder / "notes.md", "12345");
  write_file(folder / "keep.txt", "k");
  set_mtime(folder / "notes.md", 1'700'000'000, 0);
  // The id has spaces here and none in the later capture; both must reach the same folder for the
  // diff to be meaningful.
  auto before = capture_gateway_session_file_snapshot_for_turn(" chat-1 ", f.paths);
  ASSERT_TRUE(before) << before.error().display();

  write_file(folder / "notes.md", "54321");  // same size, new time
  set_mtime(folder / "notes.md", 1'700'000'001, 0);
  write_file(folder / "out" / "report.csv", "a,b");
  auto after = capture_gateway_session_file_snapshot_for_turn("chat-1", f.paths);
  ASSERT_TRUE(after) << after.error().display();
  // keep.txt is unchanged and left out. notes.md is reported for its time change alone, with its
  // size of 5.
  EXPECT_EQ(build_gateway_turn_generated_files("chat-1", *before, *after),
            (std::vector<File>{{".yelt_me_data/Sessions/chat-1/notes.md", "text/markdown", 5},
                               {".yelt_me_data/Sessions/chat-1/out/report.csv", "text/csv", 3}}));
}

TEST(SessionFilesTest, AFolderThatLinksOutOfTheHomeIsRefused) {
  GatewayFixture f;
  write_file(f.temp.path() / "elsewhere" / "private.txt", "p");
  ASSERT_TRUE(shell_files::ensure_ostrel_home_root(f.paths.agent_home));
  // The session folder is itself a link to a folder outside the home, so the capture fails with
  // the escape error instead of listing what the link points to.
  std::filesystem::create_directory_symlink(f.temp.path() / "elsewhere", f.session_folder("chat-1"));
  auto snap = capture_gateway_session_file_snapshot_for_turn("chat-1", f.paths);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().display(), "resolved path escapes the Ostrel Home root");
}

}  // namespace
}  // namespace ov::gateway

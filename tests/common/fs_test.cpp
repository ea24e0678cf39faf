#include "common/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/temp_dir.hpp"

namespace ov::fs {
namespace {

TEST(FsTest, TempSiblingNames) {
  EXPECT_EQ(temp_sibling("/a/b/state.json", "json.tmp"), "/a/b/state.json.tmp");
  EXPECT_EQ(temp_sibling("/a/authorized_keys", "tmp"), "/a/authorized_keys.tmp");
  EXPECT_EQ(temp_sibling("/a/.env", "tmp"), "/a/.env.tmp");
  EXPECT_EQ(temp_sibling("/a/x.tar.gz", "json.tmp"), "/a/x.tar.json.tmp");
}

TEST(FsTest, AtomicWriteCreatesParentsSetsModeAndReplaces) {
  ov::test::TempDir dir;
  auto path = dir.path() / "deep" / "er" / "state.json";
  ::umask(0077);
  ASSERT_TRUE(write_file_atomic(path, "one", 0640));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_TRUE(write_file_atomic(path, "two", 0600));
  EXPECT_EQ(read_file(path).value(), "two");
  EXPECT_FALSE(std::filesystem::exists(temp_sibling(path, "json.tmp")));
  ::umask(0022);
}

TEST(FsTest, OwnerOptionAndReadingWithoutFollowingLinks) {
  ov::test::TempDir dir;
  auto path = dir.path() / ".env";
  EXPECT_FALSE(read_file_no_follow_if_exists(path).value());
  const FileOwner owner{::geteuid() == 0 ? 4321u : ::geteuid(), ::geteuid() == 0 ? 4322u : ::getegid()};
  ASSERT_TRUE(write_file_atomic(path, "A=1\n", 0640, "tmp", owner));
  auto read = read_file_no_follow_if_exists(path).value();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bytes, "A=1\n");
  EXPECT_EQ(read->owner, owner);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  std::filesystem::create_symlink(path, dir.path() / "link");
  auto linked = read_file_no_follow_if_exists(dir.path() / "link");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().os_code, ELOOP);
  EXPECT_EQ(read_file(dir.path() / "link").value(), "A=1\n");
}

TEST(FsTest, StaleTempIsReplacedAndDirectoryInItsPlaceFails) {
  ov::test::TempDir dir;
  auto path = dir.path() / "state.json";
  // A stale temp that is a link to another file: that file must stay as it is.
  auto victim = dir.path() / "victim";
  ASSERT_TRUE(write_file_atomic(victim, "untouched", 0644));
  std::filesystem::create_symlink(victim, dir.path() / "state.json.tmp");
  ASSERT_TRUE(write_file_atomic(path, "ok", 0640));
  EXPECT_EQ(read_file(path).value(), "ok");
  EXPECT_EQ(read_file(victim).value(), "untouched");
  EXPECT_FALSE(std::filesystem::is_symlink(path));

  auto blocked = dir.path() / "b.json";
  std::filesystem::create_directory(dir.path() / "b.json.tmp");
  auto r = write_file_atomic(blocked, "x", 0640);
  ASSERT_FALSE(r);
  EXPECT_FALSE(std::filesystem::exists(blocked));
}

TEST(FsTest, AFailedSaveLeavesTheOldFileWhole) {
  ov::test::TempDir dir;
  auto path = dir.path() / "cloud-outbox.json";
  ASSERT_TRUE(write_file_atomic(path, "old", 0640));
  std::filesystem::create_directory(temp_sibling(path, "json.tmp"));
  auto r = write_file_atomic(path, "new", 0640);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Is a directory (os error 21)");
  EXPECT_EQ(read_file(path).value(), "old");

  // The target's own name taken by a directory: the temp is cleaned up, nothing replaced.
  auto dir_target = dir.path() / "taken.json";
  std::filesystem::create_directory(dir_target);
  ASSERT_FALSE(write_file_atomic(dir_target, "x", 0640));
  EXPECT_FALSE(std::filesystem::exists(temp_sibling(dir_target, "json.tmp")));
  EXPECT_TRUE(std::filesystem::is_directory(dir_target));
}

TEST(FsTest, PathsThatWouldHitAnotherFileAreRefused) {
  ov::test::TempDir dir;
  auto own_temp = dir.path() / "state.tmp";
  ASSERT_TRUE(write_file_atomic(own_temp, "old", 0640, "json.tmp"));
  EXPECT_FALSE(write_file_atomic(own_temp, "new", 0640, "tmp"));
  EXPECT_EQ(read_file(own_temp).value(), "old");

  auto cut = dir.path() / std::string("a\0b.json", 8);
  auto r = write_file_atomic(cut, "x", 0640);
  ASSERT_FALSE(r);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a"));
  EXPECT_FALSE(read_file(cut));
}

TEST(FsTest, MissingFileReadsAsNone) {
  ov::test::TempDir dir;
  auto r = read_file_if_exists(dir.path() / "nope");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r.value().has_value());
  auto d = read_file_if_exists(dir.path());
  EXPECT_FALSE(d);
}

}  // namespace
}  // namespace ov::fs

namespace ov::fs {
namespace {

TEST(FsTest, OnlyRegularFilesAreRead) {
  ov::test::TempDir dir;
  auto fifo = dir.path() / "planted";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nobody writes to the FIFO: a reader that opened it in blocking mode would hang here.
  auto r = read_file(fifo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "not a regular file");
  auto d = read_file(dir.path());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().os_code, EISDIR);
}

TEST(FsTest, ReadsUpToALimitAndRefusesMore) {
  ov::test::TempDir dir;
  const auto path = dir.path() / "blob";
  ASSERT_TRUE(write_file_atomic(path, "12345", 0600, "tmp"));
  EXPECT_EQ(read_file(path, 5).value(), "12345");
  EXPECT_EQ(read_file(path, 4).error().display(), "file exceeds the limit of 4 bytes");
  // /proc files report no size: the limit holds while reading too.
  auto proc = read_file("/proc/self/status", 16);
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().display(), "file exceeds the limit of 16 bytes");
  EXPECT_GT(read_file("/proc/self/status").value().size(), 16u);
}

}  // namespace
}  // namespace ov::fs

namespace ov::fs {
namespace {

// A folder opened for the descriptor-relative helpers.
struct OpenDir {
  explicit OpenDir(const std::filesystem::path& p) : fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~OpenDir() { ::close(fd); }
  int fd;
};

TEST(FsAtTest, ReplacesInsideTheFolderWithModeAndOwner) {
  ov::test::TempDir dir;
  OpenDir folder(dir.path());
  std::ofstream(dir.path() / "keys.tmp") << "stale";
  const FileOwner owner{::geteuid() == 0 ? 65534u : ::geteuid(), ::geteuid() == 0 ? 65534u : ::getegid()};
  ASSERT_TRUE(write_file_atomic_at(folder.fd, "keys", "keys.tmp", "one\n", 0600, owner).ok());
  ASSERT_TRUE(write_file_atomic_at(folder.fd, "keys", "keys.tmp", "two\n", 0600, owner).ok());
  EXPECT_EQ(read_file(dir.path() / "keys").value(), "two\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "keys.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, owner.uid);
  EXPECT_EQ(st.st_gid, owner.gid);
  EXPECT_EQ(read_file_at_if_exists(folder.fd, "keys").value(), std::optional<std::string>("two\n"));
  EXPECT_EQ(read_file_at_if_exists(folder.fd, "absent").value(), std::nullopt);
}

TEST(FsAtTest, LinksAreNeitherReadNorWrittenThrough) {
  ov::test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "inner");
  std::ofstream(dir.path() / "target") << "root's";
  std::filesystem::create_symlink(dir.path() / "target", dir.path() / "inner" / "keys");
  std::filesystem::create_symlink(dir.path() / "target", dir.path() / "inner" / "keys.tmp");
  OpenDir folder(dir.path() / "inner");
  auto read = read_file_at_if_exists(folder.fd, "keys");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().os_code, ELOOP);
  // The stale temp link is removed, not followed; the new file replaces the link itself.
  ASSERT_TRUE(write_file_atomic_at(folder.fd, "keys", "keys.tmp", "new", 0600).ok());
  EXPECT_EQ(read_file(dir.path() / "target").value(), "root's");
  EXPECT_FALSE(std::filesystem::is_symlink(dir.path() / "inner" / "keys"));
  EXPECT_FALSE(write_file_atomic_at(folder.fd, "../escape", "x.tmp", "new", 0600).ok());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "escape"));
}

}  // namespace
}  // namespace ov::fs

namespace ov::fs {
namespace {

// The copies refuse a source that is missing or not a regular file before they touch the
// destination: the file already there keeps its content.
TEST(FsCopyTest, ABadSourceLeavesTheDestinationAlone) {
  ov::test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* source;
    std::string error;
  };
  const Case cases[] = {{"missing", "No such file or directory (os error 2)"},
                        {".", "Is a directory (os error 21)"},
                        {"fifo", "not a regular file"}};
  const auto target = dir.path() / "target";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    ASSERT_TRUE(write_file_atomic(target, "kept", 0600, "tmp"));
    const auto source = dir.path() / c.source;
    auto fresh = copy_new_file(source, target, 0644);
    ASSERT_FALSE(fresh);
    EXPECT_EQ(fresh.error().display(), c.error);
    auto replaced = copy_file_atomic(source, target, 0644, "tmp");
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().display(), c.error);
    EXPECT_EQ(read_file(target).value(), "kept");
    EXPECT_FALSE(std::filesystem::exists(temp_sibling(target, "tmp")));
  }
}

}  // namespace
}  // namespace ov::fs

namespace ov::fs {
namespace {

// A body that only its own writer and round produce, long enough that a save takes a while:
// "w{writer}r{round}:" then filler, then the tag again.
std::string tagged_body(int writer, int round) {
  const std::string tag = "w" + std::to_string(writer) + "r" + std::to_string(round) + ":";
  return tag + std::string(96 * 1024, static_cast<char>('a' + writer)) + tag;
}

// True when `text` is exactly one of the bodies above.
bool is_whole_body(const std::string& text) {
  int writer = -1;
  int round = -1;
  if (std::sscanf(text.c_str(), "w%dr%d:", &writer, &round) != 2) return false;
  return text == tagged_body(writer, round);
}

// Several threads save one file at once, as the main loop and both bridge threads do when a
// credential is refreshed, some of them naming the folder another way. Every save succeeds,
// and a reader polling the file meanwhile only ever meets one whole body.
TEST(FsAtomicConcurrencyTest, OverlappingSavesOfOneFileAllSucceedAndReadersSeeWholeFiles) {
  ov::test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "sub");
  const auto path = dir.path() / "state.json";
  const auto other_spelling = dir.path() / "sub" / ".." / "state.json";
  ASSERT_TRUE(write_file_atomic(path, tagged_body(99, 0), 0600));

  constexpr int kWriters = 4;
  constexpr int kRounds = 150;
  // The first few failures of each kind, to show what went wrong.
  std::mutex failures_lock;
  std::vector<std::string> save_failures;
  std::vector<std::string> read_failures;
  const auto note = [&](std::vector<std::string>& into, std::string what) {
    std::lock_guard<std::mutex> hold(failures_lock);
    if (into.size() < 5) into.push_back(std::move(what));
  };
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto text = read_file_if_exists(path);
      if (!text || !*text) {
        note(read_failures, text ? std::string("no file") : text.error().display());
      } else if (!is_whole_body(**text)) {
        note(read_failures, "partial file of " + std::to_string((*text)->size()) + " bytes");
      }
      reads.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        auto saved = write_file_atomic(w % 2 ? other_spelling : path, tagged_body(w, r), 0600);
        if (!saved) note(save_failures, saved.error().display());
      }
    });
  }
  for (auto& t : writers) t.join();
  // The reader has had its chance at every save; let it finish at least one more read.
  const int seen = reads.load();
  while (reads.load() == seen) std::this_thread::yield();
  done = true;
  reader.join();

  EXPECT_TRUE(save_failures.empty()) << ::testing::PrintToString(save_failures);
  EXPECT_TRUE(read_failures.empty()) << ::testing::PrintToString(read_failures);
  // The last save to run is one writer's last round, and no temp is left behind.
  auto last = read_file(path);
  ASSERT_TRUE(last);
  int writer = -1;
  int round = -1;
  ASSERT_EQ(std::sscanf(last->c_str(), "w%dr%d:", &writer, &round), 2);
  EXPECT_EQ(round, kRounds - 1);
  EXPECT_TRUE(is_whole_body(*last));
  EXPECT_FALSE(std::filesystem::exists(temp_sibling(path, "json.tmp")));
}

}  // namespace
}  // namespace ov::fs

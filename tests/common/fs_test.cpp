#include "common/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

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

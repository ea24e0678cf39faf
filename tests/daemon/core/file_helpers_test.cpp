/*
 * Checks write_text_file and sync_path_owner_with_root against a real temporary directory, reading
 * inode, mode and ownership back through stat. The write tests show that missing parent
 * directories are created and that rewriting an existing file truncates it in place instead of
 * replacing it. They also show that every write failure is classed as an IoError. The ownership
 * tests show that a file takes the uid and gid of the given root while its permission bits stay as
 * they were, and that a failed call leaves an existing file's owner as it was.
 */
#include "daemon/core/file_helpers.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs.hpp"
#include "support/temp_dir.hpp"

namespace ov {
namespace {

namespace stdfs = std::filesystem;

TEST(FileHelpersTest, WriteTextFileCreatesParentsThenWritesInPlace) {
  ov::test::TempDir dir;
  const auto path = dir.path() / "project" / "src" / "main.cpp";
  ASSERT_TRUE(write_text_file(path, "int main() {}\n"));
  EXPECT_EQ(fs::read_file(path).value(), "int main() {}\n");

  // An existing file is truncated, keeps its inode and its mode.
  ::chmod(path.c_str(), 0600);
  // A mode is set first so that a mode the write kept can be told apart from one the write chose
  // itself. The unchanged inode shows that the file was truncated and rewritten, not replaced by a
  // new file renamed over it.
  struct stat before {};
  ::stat(path.c_str(), &before);
  ASSERT_TRUE(write_text_file(path, "x"));
  struct stat after {};
  ::stat(path.c_str(), &after);
  EXPECT_EQ(fs::read_file(path).value(), "x");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
}

TEST(FileHelpersTest, WriteTextFileFailuresAreIo) {
  ov::test::TempDir dir;
  const auto blocker = dir.path() / "file";
  ASSERT_TRUE(write_text_file(blocker, ""));
  // The parent of this path is a regular file, so the path cannot be created. Only the kind of
  // error is checked here, not its text.
  auto under_file = write_text_file(blocker / "child.txt", "x");
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(std::holds_alternative<IoError>(under_file.error().variant()));

  // Writing onto a directory is refused with the system's own text, which is passed through
  // unchanged in the display.
  auto onto_dir = write_text_file(dir.path(), "x");
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error().display(), "I/O error: Is a directory (os error 21)");

  // The three-byte name holds a NUL in the middle. The call must fail rather than create the name
  // "a" that a C call given only the bytes before the NUL would see.
  auto nul = write_text_file(dir.path() / std::string("a\0b", 3), "x");
  ASSERT_FALSE(nul);
  EXPECT_TRUE(std::holds_alternative<IoError>(nul.error().variant()));
  EXPECT_FALSE(stdfs::exists(dir.path() / "a"));
}

TEST(FileHelpersTest, SyncOwnerTakesTheRootsOwnerAndKeepsTheMode) {
  ov::test::TempDir dir;
  const auto root = dir.path() / "home";
  const auto file = root / "notes.txt";
  ASSERT_TRUE(write_text_file(file, "x"));
  ::chmod(file.c_str(), 0604);
  // As root, the test hands the root directory to uid 1234 so that a change of owner is visible.
  // Without root it cannot chown, so the root keeps the test's own uid and that uid is the
  // expected owner.
  const uid_t other = ::geteuid() == 0 ? 1234 : ::geteuid();
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(root.c_str(), other, other), 0);
  }

  ASSERT_TRUE(sync_path_owner_with_root(root, file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, other);
  // The gid follows the same split: 1234 when root changed it, otherwise the test's effective gid.
  EXPECT_EQ(st.st_gid, static_cast<gid_t>(::geteuid() == 0 ? other : ::getegid()));
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

TEST(FileHelpersTest, SyncOwnerErrors) {
  ov::test::TempDir dir;
  const auto file = dir.path() / "f";
  ASSERT_TRUE(write_text_file(file, "x"));
  struct stat before {};
  ::stat(file.c_str(), &before);

  // A missing root fails with the system's ENOENT text. The final stat then shows that the
  // existing file's uid stayed the same after these failures.
  auto missing_root = sync_path_owner_with_root(dir.path() / "no-root", file);
  ASSERT_FALSE(missing_root);
  EXPECT_EQ(missing_root.error().display(), "I/O error: No such file or directory (os error 2)");

  auto nul = sync_path_owner_with_root(dir.path(), std::string("/tmp/a\0b", 8));
  ASSERT_FALSE(nul);
  // A path with an embedded NUL is refused with a plain message error, not an I/O error, as the
  // Message variant in diagnostic() shows.
  EXPECT_EQ(nul.error().diagnostic(), "Message(\"path contains a NUL byte and cannot be re-owned\")");

  auto missing_path = sync_path_owner_with_root(dir.path(), dir.path() / "gone");
  ASSERT_FALSE(missing_path);
  EXPECT_EQ(missing_path.error().display(), "I/O error: No such file or directory (os error 2)");

  struct stat after {};
  ::stat(file.c_str(), &after);
  EXPECT_EQ(after.st_uid, before.st_uid);
}

}  // namespace
}  // namespace ov

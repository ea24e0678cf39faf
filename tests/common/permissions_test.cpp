/*
 * Checks that set_private_permissions sets a file's mode to exactly 0640, clearing special bits as
 * well as widening or narrowing the permission bits, that it acts on a symlink's target, and that
 * a missing file yields the system error text.
 */
#include "common/permissions.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace ov {
namespace {

// Masking with 07777 keeps the setuid, setgid and sticky bits, so the checks below would notice if
// a special bit survived.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The file starts at 04777, so the result proves the setuid bit and world access are cleared. The
// second part starts from 0600, so the group read bit must be added through the link.
TEST(PermissionsTest, SetsExactly0640FollowingALink) {
  ov::test::TempDir dir;
  const auto file = dir.path() / "history.json";
  std::ofstream(file) << "[]";
  ::chmod(file.c_str(), 04777);
  ASSERT_TRUE(set_private_permissions(file));
  EXPECT_EQ(mode_of(file), 0640u);

  ::chmod(file.c_str(), 0600);
  const auto link = dir.path() / "link.json";
  // stat follows the link, so checking `file` after acting on `link` shows that the target, not
  // the link, was changed.
  std::filesystem::create_symlink(file, link);
  ASSERT_TRUE(set_private_permissions(link));
  EXPECT_EQ(mode_of(file), 0640u);
}

TEST(PermissionsTest, MissingFileIsTheSystemError) {
  ov::test::TempDir dir;
  auto r = set_private_permissions(dir.path() / "missing");
  ASSERT_FALSE(r);
  // The error display is the system message followed by "(os error N)", here errno 2.
  EXPECT_EQ(r.error().display(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ov

/*
 * Checks read_runtime_artifact, which reports whether a JSON file is present, the labelled error
 * if it cannot be used, and its parsed value otherwise. A missing file and a dangling symlink
 * count as absent, with no error. A file that exists but is a directory, is not UTF-8, or is not
 * valid JSON is present with an error and no value. A valid file yields a node that keeps member
 * order and duplicate keys.
 */
#include "common/runtime_artifact.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace ov {
namespace {

namespace stdfs = std::filesystem;

TEST(RuntimeArtifactTest, AbsentWhenTheMetadataCannotBeRead) {
  ov::test::TempDir dir;
  for (const auto& p : {dir.path() / "missing.json", dir.path() / "dangling.json"}) {
    // The dangling link points at a path that is never created, so following it fails just as for
    // a missing file.
    if (p.filename() == "dangling.json") stdfs::create_symlink(dir.path() / "nowhere", p);
    auto a = read_runtime_artifact(p, "install receipt");
    EXPECT_FALSE(a.present) << p;
    // Absence is reported only through `present`; it never produces an error message.
    EXPECT_FALSE(a.error) << p;
    EXPECT_FALSE(a.value) << p;
  }
}

TEST(RuntimeArtifactTest, UnusableFilesCarryTheirLabelledError) {
  ov::test::TempDir dir;
  struct Case {
    std::string name;
    std::string content;  // "<dir>" makes a directory
    std::string error;
  };
  // Read and UTF-8 failures say "unreadable", while parse failures say "not valid JSON" and give a
  // line and column. An empty file reports column 0, and "{} x" reports column 4, where the stray
  // character begins.
  const std::vector<Case> cases = {
      {"dir.json", "<dir>", "install receipt artifact is unreadable: Is a directory (os error 21)"},
      {"latin1.json", "{\"a\": \"caf\xe9\"}",
       "install receipt artifact is unreadable: stream did not contain valid UTF-8"},
      {"empty.json", "", "install receipt artifact is not valid JSON: EOF while parsing a value at line 1 column 0"},
      {"trailing.json", "{} x",
       "install receipt artifact is not valid JSON: trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto p = dir.path() / c.name;
    if (c.content == "<dir>") stdfs::create_directory(p);
    else std::ofstream(p, std::ios::binary) << c.content;
    // The label passed in becomes the first words of each error message.
    auto a = read_runtime_artifact(p, "install receipt");
    EXPECT_TRUE(a.present) << c.name;
    EXPECT_EQ(a.error, c.error) << c.name;
    EXPECT_FALSE(a.value) << c.name;
  }
}

// Leading and trailing white space, including newlines, is accepted around the document. The
// repeated "success" key is kept as a separate member rather than merged.
TEST(RuntimeArtifactTest, ReadsAnyJsonDocumentKeepingMemberOrder) {
  ov::test::TempDir dir;
  auto p = dir.path() / "a.json";
  std::ofstream(p) << "\n {\"success\": true, \"executed_at_unix\": 17, \"success\": false}\n";
  auto a = read_runtime_artifact(p, "install receipt");
  ASSERT_TRUE(a.present);
  EXPECT_FALSE(a.error);
  ASSERT_TRUE(a.value);
  ASSERT_TRUE(a.value->is_object());
  // Three members, not two, proves the duplicate key is kept; index 1 shows file order. The
  // integer 17 is read through the node's unsigned field u.
  ASSERT_EQ(a.value->members.size(), 3u);
  EXPECT_EQ(a.value->members[1].key, "executed_at_unix");
  EXPECT_EQ(a.value->members[1].value.u, 17u);

  // Any JSON document is accepted, including a top-level array; the label only changes the error
  // text.
  std::ofstream(p, std::ios::trunc) << "[1, \"two\"]";
  a = read_runtime_artifact(p, "gateway validation");
  ASSERT_TRUE(a.value);
  EXPECT_TRUE(a.value->is_array());
}

}  // namespace
}  // namespace ov

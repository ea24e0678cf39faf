/*
 * Tests the checkpoint file that records, for one draft fingerprint, when each install step
 * completed, together with save_json, which writes such state files. statuses builds a Provisioner
 * with a fixed clock and asks for one row per entry of kInstallSteps, in that order, marked
 * completed only from a file whose draft_fingerprint equals the one asked for. A missing file,
 * another fingerprint or a missing completed_steps map all read as nothing completed, while a
 * malformed file is an error whose text is pinned. load_or_reset_checkpoints builds a fresh record
 * without writing it, and save_json sets the directory and file modes itself.
 */
#include "provisioner/checkpoints.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/fs.hpp"
#include "provisioner/provisioner.hpp"
#include "support/temp_dir.hpp"

namespace ov::provisioner {
namespace {

namespace stdfs = std::filesystem;

// The clock returns now on every call and its sleep does nothing, so no test waits.
ProvisionerClock fixed_clock(std::uint64_t now) {
  return ProvisionerClock{[now] { return now; }, [](std::chrono::milliseconds) {}};
}

class CheckpointsTest : public ::testing::Test {
 protected:
  void put(const std::string& text) {
    // The directory is made first because ofstream does not create missing parent directories.
    stdfs::create_directories(paths_.phase3_dir());
    std::ofstream(paths_.checkpoints_path(), std::ios::binary | std::ios::trunc) << text;
  }
  PResult<std::vector<ProvisionerCheckpointStatus>> statuses(std::uint64_t fingerprint) {
    return Provisioner(paths_, fixed_clock(1234)).checkpoint_statuses_for_draft_fingerprint(fingerprint);
  }
  ov::test::TempDir root_;
  ProvisionerPaths paths_ = ProvisionerPaths::from_setup_root(root_.path());
};

std::string all_steps_completed() {
  std::string out = "{";
  // Builds a completed_steps object that marks every known step done at time 5, for two steps
  // {"a": 5, "b": 5}; the ", " separator is added only once out holds more than the opening brace.
  for (const auto& s : kInstallSteps) out += std::string(out.size() > 1 ? ", " : "") + "\"" + std::string(s.id) + "\": 5";
  return out + "}";
}

// Checks the rows against kInstallSteps one to one by id and label, each with completed false and
// no time.
void expect_none_completed(const std::vector<ProvisionerCheckpointStatus>& rows) {
  ASSERT_EQ(rows.size(), kInstallSteps.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].name, kInstallSteps[i].id);
    EXPECT_EQ(rows[i].label, kInstallSteps[i].label);
    EXPECT_FALSE(rows[i].completed);
    EXPECT_FALSE(rows[i].completed_at_unix);
  }
}

TEST_F(CheckpointsTest, MissingFileOrOtherDraftReadsAsNothingCompleted) {
  auto r = statuses(9);
  ASSERT_TRUE(r);
  expect_none_completed(r.value());

  // Every step is marked done, but for fingerprint 8, so asking for 9 still shows nothing
  // completed.
  put(R"({"version": 1, "draft_fingerprint": 8, "generated_at_unix": 1, "completed_steps": )" +
      all_steps_completed() + "}");
  r = statuses(9);
  ASSERT_TRUE(r);
  expect_none_completed(r.value());

  // The right fingerprint with no completed_steps field is accepted and reads as nothing
  // completed.
  put(R"({"version": 1, "draft_fingerprint": 9, "generated_at_unix": 1})");
  r = statuses(9);
  ASSERT_TRUE(r);
  expect_none_completed(r.value());
}

TEST_F(CheckpointsTest, MatchingDraftReportsCompletedStepsOnly) {
  // The unknown step name and the extra top-level key are ignored rather than rejected.
  put(R"({"version": 1, "draft_fingerprint": 9, "generated_at_unix": 1,
          "completed_steps": {"prepare-workspace": 1700000001, "not-a-step": 3}, "extra": true})");
  auto r = statuses(9);
  ASSERT_TRUE(r) << r.error().display();
  // There are 11 install steps, first prepare-workspace and last activate-managed-gateway, and
  // only the first is completed here.
  ASSERT_EQ(r.value().size(), 11u);
  EXPECT_EQ(r.value()[0], (ProvisionerCheckpointStatus{"prepare-workspace", "Prepare workspace", true, 1700000001}));
  for (std::size_t i = 1; i < 11; ++i) EXPECT_FALSE(r.value()[i].completed) << i;
  EXPECT_EQ(r.value()[10].name, "activate-managed-gateway");
  // A row serialises its fields in declaration order, with a missing completion time as null.
  EXPECT_EQ(json::to_compact(r.value()[1]),
            R"({"name":"write-install-plan","label":"Write install plan","completed":false,"completed_at_unix":null})");
}

TEST_F(CheckpointsTest, FreshRecordIsNotWritten) {
  // No file exists yet, so the record is version 1 with the given fingerprint 77, the clock's 555
  // as generated time and no completed steps; the disk stays untouched.
  auto r = load_or_reset_checkpoints(paths_.checkpoints_path(), 77, [] { return std::uint64_t{555}; });
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value(), (CheckpointFile{1, 77, 555, {}}));
  EXPECT_FALSE(stdfs::exists(paths_.checkpoints_path()));
}

TEST_F(CheckpointsTest, MalformedFilesAreErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A missing required field, a fractional version where an unsigned 16-bit integer is expected, a
  // null map and a duplicate key each give a "JSON error: " message with the parser's position.
  const std::vector<Case> cases = {
      {R"({"version": 1, "draft_fingerprint": 9})", "JSON error: missing field `generated_at_unix` at line 1 column 38"},
      {R"({"version": 1.5, "draft_fingerprint": 9, "generated_at_unix": 1})",
       "JSON error: invalid type: floating point `1.5`, expected u16 at line 1 column 15"},
      {R"({"version": 1, "draft_fingerprint": 9, "generated_at_unix": 1, "completed_steps": null})",
       "JSON error: invalid type: null, expected a map at line 1 column 86"},
      {R"({"version": 1, "version": 1, "draft_fingerprint": 9, "generated_at_unix": 1})",
       "JSON error: duplicate field `version` at line 1 column 25"},
  };
  for (const auto& c : cases) {
    put(c.text);
    auto r = statuses(9);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.error) << c.text;
  }
}

TEST(SaveJsonTest, CreatesTheDirectoryWith0750AndTheFileWith0640) {
  ov::test::TempDir root;
  const auto target = root.path() / "phase3" / "runtime-repair-state.json";
  ::umask(0022);
  // Under umask 0022 new files would default to 0644 and directories to 0755, so the 0640 and 0750
  // checks show that save_json sets these modes itself.
  ASSERT_TRUE(save_json(target, RuntimeRepairState{1, 1700000000}));
  // The output is pretty-printed with two-space indentation and has no trailing newline.
  EXPECT_EQ(fs::read_file(target).value(), "{\n  \"version\": 1,\n  \"repaired_at_unix\": 1700000000\n}");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat(target.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // No .tmp sibling is left behind once the write is done.
  EXPECT_FALSE(stdfs::exists(root.path() / "phase3" / "runtime-repair-state.json.tmp"));

  // Widening the directory to 0777 and saving again shows that 0750 is reapplied to an existing
  // directory, not only to a new one.
  ASSERT_EQ(::chmod(target.parent_path().c_str(), 0777), 0);
  ASSERT_TRUE(save_json(target, RuntimeRepairState{1, 2}));
  ASSERT_EQ(::stat(target.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

}  // namespace
}  // namespace ov::provisioner

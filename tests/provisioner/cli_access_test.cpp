/*
 * Tests how the Provisioner repairs group access to the managed runtime tree so that a configured
 * CLI group can use the program and read .env. SetUp builds the runtime directories, a shell
 * script at .local/bin/ostrel and a .env file, then tightens every target to 0700 and .env to
 * 0600, and as root also gives them a foreign gid, so a repair must change them. The fixture's
 * clock records each requested pause and runs on_sleep_ during it, which lets a test change
 * YELT_OSTREL_CLI_GROUP between the repair's attempts. The tests cover target order, symlinks
 * leading out of the tree, program lookup, how attempts count matches, and the error texts.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/fs.hpp"
#include "provisioner/provisioner.hpp"
#include "support/temp_dir.hpp"

namespace ov::provisioner {
namespace {

namespace stdfs = std::filesystem;

struct Meta {
  gid_t gid;
  mode_t mode;
};

// Returns the gid and the permission bits, including setuid, setgid and sticky; a failed stat is
// recorded as a test failure but does not stop the test.
Meta meta(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return Meta{st.st_gid, st.st_mode & 07777};
}

// Gives an empty string when the gid has no entry in the group database.
std::string group_name(gid_t gid) {
  struct group* g = ::getgrgid(gid);
  return g ? g->gr_name : "";
}

// A group other than `not_gid` that this process may give files to, if any.
std::optional<std::string> another_usable_group(gid_t not_gid) {
  // Root may give a file any group, so the first database entry with a different gid is taken;
  // setgrent and endgrent bracket the scan.
  if (::geteuid() == 0) {
    ::setgrent();
    std::optional<std::string> found;
    while (struct group* g = ::getgrent()) {
      if (g->gr_gid != not_gid) {
        found = g->gr_name;
        break;
      }
    }
    ::endgrent();
    return found;
  }
  // Without root only the process's own groups can be used. The group must have a name because
  // tests pass it through YELT_OSTREL_CLI_GROUP. getgroups returns -1 when there are more than 256
  // groups, and the loop then finds nothing.
  gid_t groups[256];
  int n = ::getgroups(256, groups);
  for (int i = 0; i < n; ++i) {
    if (groups[i] != not_gid && !group_name(groups[i]).empty()) return group_name(groups[i]);
  }
  return std::nullopt;
}

class CliAccessTest : public ::testing::Test {
 protected:
  // Clearing the variable keeps a value from the surrounding environment from choosing the group;
  // TearDown clears it again for the next test.
  void SetUp() override {
    ::unsetenv("YELT_OSTREL_CLI_GROUP");
    own_gid_ = ::getgid();
    own_group_ = group_name(own_gid_);
    // The tests name the group by text, so the process's own gid must have a name.
    ASSERT_FALSE(own_group_.empty());
    for (const auto& d : {paths_.runtime_config_dir(), paths_.runtime_data_dir(), paths_.runtime_logs_dir(),
                          paths_.runtime_local_bin_dir(), paths_.runtime_install_dir() / "venv" / "bin",
                          paths_.runtime_secrets_dir()}) {
      stdfs::create_directories(d);
    }
    // SetUp creates neither venv/bin/ostrel nor ostrel-agent/ostrel, so this script is the only
    // program until a test adds one.
    program_ = paths_.runtime_local_bin_dir() / "ostrel";
    write(program_, "#!/bin/sh\n");
    write(paths_.runtime_env_path(), "KEY=value\n");
    // Start from modes (and, where allowed, a group) that the repair has to change.
    for (const auto& t : all_targets()) chmod_and_foreign_group(t, 0700);
    chmod_and_foreign_group(paths_.runtime_env_path(), 0600);
    // The secrets directory starts at 0700 so a test can show that the repair leaves it alone.
    ASSERT_EQ(::chmod(paths_.runtime_secrets_dir().c_str(), 0700), 0);
  }
  void TearDown() override { ::unsetenv("YELT_OSTREL_CLI_GROUP"); }

  static void write(const stdfs::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; }

  void chmod_and_foreign_group(const stdfs::path& p, mode_t mode) {
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
    if (::geteuid() == 0) {
      // Only root may give a file a group it is not a member of; own_gid_ + 4242 only has to
      // differ from the process's gid, since chown accepts a numeric gid with no database entry.
      ASSERT_EQ(::chown(p.c_str(), static_cast<uid_t>(-1), own_gid_ + 4242), 0);
    }
  }

  std::vector<stdfs::path> all_targets() const {
    Provisioner p(paths_, clock());
    // program_ is passed in, so the program appears as the last of the targets.
    return p.runtime_cli_access_targets(program_);
  }

  // Every call returns 1700000000, which the repair record stores as repaired_at_unix. The sleep
  // lambda captures this, which is why sleeps_ is mutable although clock() is const.
  ProvisionerClock clock() const {
    return ProvisionerClock{[] { return std::uint64_t{1700000000}; },
                            [this](std::chrono::milliseconds d) {
                              sleeps_.push_back(d);
                              if (on_sleep_) on_sleep_();
                            }};
  }
  Provisioner provisioner() const { return Provisioner(paths_, clock()); }
  // The space and tab around the name show that the value is trimmed before the group is looked
  // up.
  void use_own_group() const { ::setenv("YELT_OSTREL_CLI_GROUP", (" " + own_group_ + "\t").c_str(), 1); }
  bool repair_state_written() const { return stdfs::exists(paths_.runtime_repair_state_path()); }

  ov::test::TempDir root_;
  ProvisionerPaths paths_ = ProvisionerPaths::from_setup_root(root_.path());
  stdfs::path program_;
  gid_t own_gid_ = 0;
  std::string own_group_;
  mutable std::vector<std::chrono::milliseconds> sleeps_;
  std::function<void()> on_sleep_;
};

TEST_F(CliAccessTest, TargetsInOrder) {
  const auto rt = paths_.runtime_dir();
  // Nine targets, parents before children: the runtime root, config, data, logs, .local/bin,
  // ostrel-agent, its venv and venv/bin, and last the program. Neither .env nor the secrets
  // directory is in the list.
  EXPECT_EQ(all_targets(), (std::vector<stdfs::path>{rt, rt / "config", rt / "data", rt / "logs", rt / ".local" / "bin",
                                                     rt / "ostrel-agent", rt / "ostrel-agent" / "venv",
                                                     rt / "ostrel-agent" / "venv" / "bin", program_}));
}

TEST_F(CliAccessTest, RepairWithTheGroupSetsGroupAndModesAndRecordsTheRepair) {
  use_own_group();
  // With the group set, every target becomes owned by that group with mode 0750, and .env with
  // mode 0640.
  ASSERT_TRUE(provisioner().repair_runtime_access());
  for (const auto& t : all_targets()) {
    EXPECT_EQ(meta(t).gid, own_gid_) << t;
    EXPECT_EQ(meta(t).mode, 0750u) << t;
  }
  EXPECT_EQ(meta(paths_.runtime_env_path()).gid, own_gid_);
  EXPECT_EQ(meta(paths_.runtime_env_path()).mode, 0640u);
  EXPECT_EQ(meta(paths_.runtime_secrets_dir()).mode, 0700u);  // not a target
  // Three matching attempts: two pauses of 250 ms.
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(250),
                                                             std::chrono::milliseconds(250)}));
  // The record is written only after the checks settle; it is pretty-printed and holds the clock's
  // time.
  EXPECT_EQ(fs::read_file(paths_.runtime_repair_state_path()).value(),
            "{\n  \"version\": 1,\n  \"repaired_at_unix\": 1700000000\n}");
}

TEST_F(CliAccessTest, PlantedLinksOutsideTheTreeAreLeftAloneAndTheRepairStillSucceeds) {
  ov::test::TempDir outside;
  const auto secret_dir = outside.path() / "etc";
  const auto secret_file = outside.path() / "shadow";
  stdfs::create_directory(secret_dir);
  write(secret_file, "root:x\n");
  ASSERT_EQ(::chmod(secret_dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(secret_file.c_str(), 0600), 0);
  const Meta dir_before = meta(secret_dir);
  const Meta file_before = meta(secret_file);

  // logs and venv/bin replaced by links leading out; .env a link to a file outside.
  stdfs::remove_all(paths_.runtime_logs_dir());
  // These links must not be followed when changing mode or group, and skipping them must not make
  // the repair fail.
  stdfs::create_directory_symlink(secret_dir, paths_.runtime_logs_dir());
  stdfs::remove_all(paths_.runtime_install_dir() / "venv" / "bin");
  stdfs::create_symlink(secret_dir, paths_.runtime_install_dir() / "venv" / "bin");
  stdfs::remove(paths_.runtime_env_path());
  stdfs::create_symlink(secret_file, paths_.runtime_env_path());

  use_own_group();
  auto r = provisioner().repair_runtime_access();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(meta(secret_dir).mode, dir_before.mode);
  EXPECT_EQ(meta(secret_dir).gid, dir_before.gid);
  EXPECT_EQ(meta(secret_file).mode, file_before.mode);
  EXPECT_EQ(meta(secret_file).gid, file_before.gid);
  EXPECT_EQ(meta(paths_.runtime_dir()).mode, 0750u);
  EXPECT_EQ(meta(program_).mode, 0750u);
  // Skipped links do not count as mismatches, so the usual two pauses are still enough.
  EXPECT_EQ(sleeps_.size(), 2u);
  EXPECT_TRUE(repair_state_written());
}

TEST_F(CliAccessTest, ProgramLinkedInsideTheTreeCountsButOneLeadingOutIsSkipped) {
  const auto real = paths_.runtime_install_dir() / "venv" / "bin" / "ostrel-real";
  write(real, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(real.c_str(), 0700), 0);
  stdfs::remove(program_);
  // A program that links to a file inside the tree counts, so the file it points to becomes 0750.
  stdfs::create_symlink(real, program_);
  use_own_group();
  ASSERT_TRUE(provisioner().repair_runtime_access());
  EXPECT_EQ(meta(real).mode, 0750u);

  ov::test::TempDir outside;
  const auto foreign = outside.path() / "tool";
  write(foreign, "x");
  ASSERT_EQ(::chmod(foreign.c_str(), 0700), 0);
  stdfs::remove(program_);
  stdfs::create_symlink(foreign, program_);
  // Resolution returns the link's own path even when the link leads out, yet the repair leaves the
  // outside file at 0700.
  ASSERT_EQ(provisioner().resolve_runtime_ostrel_binary(), program_);
  ASSERT_TRUE(provisioner().repair_runtime_access());
  EXPECT_EQ(meta(foreign).mode, 0700u);
}

TEST_F(CliAccessTest, WithoutAGroupNothingChangesButTheRepairIsRecorded) {
  // The test depends on no group named yelt existing, since with the variable unset the repair
  // then finds no group.
  if (::getgrnam("yelt") != nullptr) GTEST_SKIP() << "this machine has a group named yelt";
  // Without a group the repair changes no mode and makes no pause, yet still writes its record.
  ASSERT_TRUE(provisioner().repair_runtime_access());
  EXPECT_EQ(meta(paths_.runtime_dir()).mode, 0700u);
  EXPECT_EQ(meta(paths_.runtime_env_path()).mode, 0600u);
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_TRUE(repair_state_written());

  // A refresh on its own, without a group, opens the targets up to 0755 and leaves .env.
  ASSERT_TRUE(provisioner().refresh_runtime_cli_access(program_));
  EXPECT_EQ(meta(paths_.runtime_dir()).mode, 0755u);
  EXPECT_EQ(meta(program_).mode, 0755u);
  EXPECT_EQ(meta(paths_.runtime_env_path()).mode, 0600u);
}

// A configured group that does not exist fails the repair before anything changes: modes stay as
// they were and no record is written.
TEST_F(CliAccessTest, MissingConfiguredGroupFailsWithoutWriting) {
  ::setenv("YELT_OSTREL_CLI_GROUP", "no-such-group-ov-test", 1);
  auto r = provisioner().repair_runtime_access();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Configured Ostrel CLI group 'no-such-group-ov-test' from YELT_OSTREL_CLI_GROUP does not exist on this "
            "device.");
  EXPECT_FALSE(repair_state_written());
  EXPECT_EQ(meta(paths_.runtime_dir()).mode, 0700u);
}

TEST_F(CliAccessTest, NoProgramAnywhere) {
  // With program_ removed there is no candidate left, so the repair fails before any pause or
  // change.
  stdfs::remove(program_);
  use_own_group();
  auto r = provisioner().repair_runtime_access();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "managed Ostrel runtime binary is unavailable; rerun provisioning before repairing runtime access");
  EXPECT_FALSE(repair_state_written());
  EXPECT_EQ(meta(paths_.runtime_dir()).mode, 0700u);
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(CliAccessTest, ProgramLookupOrder) {
  const auto venv_prog = paths_.runtime_install_dir() / "venv" / "bin" / "ostrel";
  const auto install_prog = paths_.runtime_install_dir() / "ostrel";
  stdfs::remove(program_);
  write(install_prog, "x");
  // With only ostrel-agent/ostrel present, it is the program; adding venv/bin/ostrel takes over
  // from it, and a directory at .local/bin/ostrel is passed over.
  EXPECT_EQ(provisioner().resolve_runtime_ostrel_binary(), install_prog);
  write(venv_prog, "x");
  EXPECT_EQ(provisioner().resolve_runtime_ostrel_binary(), venv_prog);
  stdfs::create_directory(program_);  // a directory is not the program
  EXPECT_EQ(provisioner().resolve_runtime_ostrel_binary(), venv_prog);

  // Only ostrel-agent/ostrel: it is the program and the ninth target; missing targets
  // 5 to 8 are skipped.
  stdfs::remove(program_);
  stdfs::remove(venv_prog);
  stdfs::remove_all(paths_.runtime_local_bin_dir());
  stdfs::remove_all(paths_.runtime_install_dir() / "venv");
  ASSERT_EQ(::chmod(install_prog.c_str(), 0700), 0);
  stdfs::remove(paths_.runtime_env_path());
  use_own_group();
  // .env was removed as well, and its absence does not fail the repair; the targets that still
  // exist, such as logs and ostrel-agent, are set to 0750.
  ASSERT_TRUE(provisioner().repair_runtime_access());
  EXPECT_EQ(meta(install_prog).mode, 0750u);
  EXPECT_EQ(meta(paths_.runtime_install_dir()).mode, 0750u);
  EXPECT_EQ(meta(paths_.runtime_logs_dir()).mode, 0750u);
}

TEST_F(CliAccessTest, PermissionsThatNeverHoldGiveTheStabilisationError) {
  auto other = another_usable_group(own_gid_);
  if (!other) GTEST_SKIP() << "no second group usable here";
  use_own_group();
  // After the first pause the refresh applies another group than the one being checked, as
  // when something keeps resetting the files after every refresh.
  on_sleep_ = [&] { ::setenv("YELT_OSTREL_CLI_GROUP", other->c_str(), 1); };
  // After the first attempt every refresh applies the other group, while the checks still expect
  // own_gid_, so three matches in a row are never reached.
  auto r = provisioner().repair_runtime_access();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Managed Ostrel runtime CLI access did not stabilize after gateway startup; the yelt shell wrapper may "
            "not be able to read OSTREL_HOME/.env.");
  // Twelve attempts, each followed by a pause, then one final check that also fails; no record is
  // written.
  EXPECT_EQ(sleeps_.size(), 12u);
  EXPECT_FALSE(repair_state_written());
}

TEST_F(CliAccessTest, AMismatchStartsTheCountOfMatchesAgain) {
  auto other = another_usable_group(own_gid_);
  if (!other) GTEST_SKIP() << "no second group usable here";
  use_own_group();
  // Attempts 1 and 2 match, 3 applies another group, 4 to 6 match again: success after the
  // sixth attempt, five pauses.
  on_sleep_ = [&] {
    if (sleeps_.size() == 2) ::setenv("YELT_OSTREL_CLI_GROUP", other->c_str(), 1);
    if (sleeps_.size() == 3) use_own_group();
  };
  // A mismatch resets the count to zero, so success needs three fresh matches after it.
  ASSERT_TRUE(provisioner().repair_runtime_access());
  EXPECT_EQ(sleeps_.size(), 5u);
  EXPECT_TRUE(repair_state_written());
}

TEST_F(CliAccessTest, TheLastCheckAfterTheTwelfthAttemptCanStillSucceed) {
  auto other = another_usable_group(own_gid_);
  if (!other) GTEST_SKIP() << "no second group usable here";
  use_own_group();
  // Attempts 2 to 12 apply another group; during the last pause something puts the right
  // group back, and the final check, without a refresh of its own, sees it.
  on_sleep_ = [&] {
    if (sleeps_.size() == 1) ::setenv("YELT_OSTREL_CLI_GROUP", other->c_str(), 1);
    if (sleeps_.size() == 12) {
      use_own_group();
      ASSERT_TRUE(provisioner().refresh_runtime_cli_access(program_));
      ::setenv("YELT_OSTREL_CLI_GROUP", other->c_str(), 1);
    }
  };
  // The final check only reads the state and does no refresh, so the group put back during the
  // twelfth pause is what it sees.
  auto r = provisioner().repair_runtime_access();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(sleeps_.size(), 12u);
  EXPECT_EQ(meta(paths_.runtime_dir()).gid, own_gid_);
  EXPECT_TRUE(repair_state_written());
}

TEST_F(CliAccessTest, MatchesComparesPermissionBitsOnly) {
  use_own_group();
  ASSERT_TRUE(provisioner().refresh_runtime_cli_access(program_));
  EXPECT_TRUE(provisioner().runtime_cli_access_matches(own_gid_, program_).value());
  // The setgid bit in 02750 is ignored: only the permission bits are compared.
  ASSERT_EQ(::chmod(paths_.runtime_config_dir().c_str(), 02750), 0);
  EXPECT_TRUE(provisioner().runtime_cli_access_matches(own_gid_, program_).value());
  // .env must be exactly 0640 while it exists; 0644 is a mismatch.
  ASSERT_EQ(::chmod(paths_.runtime_env_path().c_str(), 0644), 0);
  EXPECT_FALSE(provisioner().runtime_cli_access_matches(own_gid_, program_).value());
  // A missing .env is not a mismatch.
  stdfs::remove(paths_.runtime_env_path());
  EXPECT_TRUE(provisioner().runtime_cli_access_matches(own_gid_, program_).value());
  // A target at 0755 instead of 0750 is a mismatch.
  ASSERT_EQ(::chmod(paths_.runtime_logs_dir().c_str(), 0755), 0);
  EXPECT_FALSE(provisioner().runtime_cli_access_matches(own_gid_, program_).value());
}

TEST(GroupLookupTest, NamesAndNulBytes) {
  const std::string own = group_name(::getgid());
  // The lookup gives a gid for a known name and nullopt for an unknown one, but fails outright for
  // a name with an embedded NUL, which a C string could not carry.
  EXPECT_EQ(lookup_group_id(own).value(), std::optional<gid_t>(::getgid()));
  EXPECT_EQ(lookup_group_id("no-such-group-ov-test").value(), std::nullopt);
  auto nul = lookup_group_id(std::string_view("ro\0ot", 5));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().display(), "I/O error: group name contains NUL");
  // set_group_ownership likewise rejects a path with an embedded NUL and returns an I/O error.
  auto path_nul = set_group_ownership(std::string("/tmp/a\0b", 8), ::getgid());
  ASSERT_FALSE(path_nul);
  EXPECT_EQ(path_nul.error().display(), "I/O error: path contains NUL");
}

}  // namespace
}  // namespace ov::provisioner

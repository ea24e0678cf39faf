// Managed SSH keys in a temp home owned by another user (uid 65534 when the tests run as root).
#include "daemon/jobs/ssh_keys.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs.hpp"
#include "job_world.hpp"

namespace ov::jobs {
namespace {

namespace stdfs = std::filesystem;
using test_world::JobWorld;
using test_world::write_file;

// These markers enclose the block the agent owns. Lines outside them belong to the user and must
// survive.
const std::string kStart = "# yelt-cloud-managed-ssh:start\n";
const std::string kEnd = "# yelt-cloud-managed-ssh:end\n";

std::string block(const std::string& key) { return kStart + key + "\n" + kEnd; }

// A user key without a final line feed gains one. Stripping keeps trailing blank lines, but upsert
// drops them before appending the block. Markers match after whitespace is trimmed but are
// case-sensitive. A start with no end strips nothing. Start, start, end removes everything from
// the first start. CRLF becomes LF.
TEST(SshKeyBlocksTest, StripAndUpsertKeepTheUsersLines) {
  struct Case {
    std::string name, before, stripped, upserted;  // upserted with key "ssh-ed25519 NEW"
  };
  const std::string added = block("ssh-ed25519 NEW");
  const std::vector<Case> cases = {
      {"empty", "", "", added},
      {"user key without final line feed", "ssh-rsa USER", "ssh-rsa USER\n", "ssh-rsa USER\n" + added},
      {"trailing blank lines dropped", "ssh-rsa USER\n\n\n", "ssh-rsa USER\n\n\n", "ssh-rsa USER\n" + added},
      {"old block replaced", "ssh-rsa USER\n" + block("ssh-ed25519 OLD"), "ssh-rsa USER\n", "ssh-rsa USER\n" + added},
      {"two blocks both removed", block("A") + "mid\n" + block("B"), "mid\n", "mid\n" + added},
      {"markers with spaces around", "  # yelt-cloud-managed-ssh:start \t\nK\n # yelt-cloud-managed-ssh:end\nu\n", "u\n",
       "u\n" + added},
      {"other case is an ordinary line", "# YELT-cloud-managed-ssh:start\nK\n" + kEnd,
       "# YELT-cloud-managed-ssh:start\nK\n" + kEnd, "# YELT-cloud-managed-ssh:start\nK\n" + kEnd + added},
      {"end before start stays", kEnd + "u\n", kEnd + "u\n", kEnd + "u\n" + added},
      {"unterminated start stops stripping", "u\n" + kStart + "K\n", "u\n" + kStart + "K\n",
       "u\n" + kStart + "K\n" + added},
      {"start, start, end takes all", kStart + "a\n" + kStart + "b\n" + kEnd + "u\n", "u\n", "u\n" + added},
      {"CRLF becomes LF", "ssh-rsa A\r\n" + std::string("# yelt-cloud-managed-ssh:start\r\nK\r\n") +
                              "# yelt-cloud-managed-ssh:end\r\nssh-rsa B\r\n",
       "ssh-rsa A\nssh-rsa B\n", "ssh-rsa A\nssh-rsa B\n" + added},
      {"only a block", block("K"), "", added},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_managed_ssh_key_blocks(c.before), c.stripped) << c.name;
    // The key is passed with spaces and line feeds around it to show that upsert trims it to
    // "ssh-ed25519 NEW".
    EXPECT_EQ(upsert_managed_ssh_key_block(c.before, " \n ssh-ed25519 NEW \n"), c.upserted) << c.name;
  }
}

// When run as root the home is given to uid 65534, so the checks prove that the created folder and
// file take the home's owner and not the process's.
class SshAccessTest : public ::testing::Test {
 protected:
  SshAccessTest() {
    stdfs::create_directories(home);
    if (::geteuid() == 0) {
      EXPECT_EQ(::chown(home.c_str(), 65534, 65534), 0);
      owner = 65534;
    } else {
      owner = ::geteuid();
    }
  }

  // "absent" leaves the payload unset, and a parsed JSON null is reset as well, so both reach the
  // code as a missing payload.
  DResult<CloudJobExecution> configure(const std::string& payload_json) {
    cloud_messages::CloudRemoteJob job;
    job.action_kind = "configure-ssh-access";
    if (payload_json != "absent") job.payload = json::Value(nlohmann::json::parse(payload_json));
    if (job.payload && job.payload->is_null()) job.payload.reset();
    return configure_ssh_access(w.context.systemctl_bin, job, "kiosk", home.string());
  }
  static std::string payload(const std::string& key, const std::string& label = "laptop") {
    return nlohmann::json{{"publicKey", key}, {"label", label}, {"algorithm", "ed25519"}, {"fingerprint", "SHA256:x"}}
        .dump();
  }
  std::string key_text() const { return fs::read_file(keys).value(); }
  // `lstat` reports a link itself rather than its target. The zero-initialised `stat` yields mode
  // 0 and uid 0 if the call fails.
  static unsigned mode_of(const stdfs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  static uid_t owner_of(const stdfs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_uid;
  }

  JobWorld w;
  // `home` is built from `w`, which is declared first and so already holds its paths.
  stdfs::path home = stdfs::path(w.context.ssh_user_home);
  stdfs::path keys = home / ".ssh" / "authorized_keys";
  uid_t owner = 0;
};

// The key's surrounding spaces and line feed are trimmed. The folder gets mode 0700 and the file
// 0600, both owned by the home's owner, and no temp file is left. With ssh.service active,
// sshd.service is never queried.
TEST_F(SshAccessTest, InstallCreatesThePrivateFolderAndFileForTheHomesOwner) {
  auto r = configure(payload("  ssh-ed25519 AAAA me@laptop \n", "laptop key"));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->summary, "Managed SSH key 'laptop key' installed for yelt on kiosk.");
  EXPECT_EQ(key_text(), block("ssh-ed25519 AAAA me@laptop"));
  EXPECT_EQ(mode_of(home / ".ssh"), 0700u);
  EXPECT_EQ(mode_of(keys), 0600u);
  EXPECT_EQ(owner_of(home / ".ssh"), owner);
  EXPECT_EQ(owner_of(keys), owner);
  EXPECT_FALSE(stdfs::exists(home / ".ssh" / "authorized_keys.tmp"));
  EXPECT_EQ(w.systemctl.calls(), (std::vector<std::string>{"is-active ssh.service"}));
}

// A stale temp file and a 0755 folder are planted first. The install tightens the folder to 0700,
// removes the temp file, drops the trailing blank line and replaces the first managed key rather
// than adding a second.
TEST_F(SshAccessTest, SecondInstallReplacesTheKeyAndKeepsUserLines) {
  write_file(keys, "ssh-rsa USER\n\n");
  ::chmod((home / ".ssh").c_str(), 0755);
  write_file(home / ".ssh" / "authorized_keys.tmp", "stale");
  ASSERT_TRUE(configure(payload("ssh-ed25519 ONE")).ok());
  ASSERT_TRUE(configure(payload("ssh-ed25519 TWO")).ok());
  EXPECT_EQ(key_text(), "ssh-rsa USER\n" + block("ssh-ed25519 TWO"));
  EXPECT_EQ(mode_of(home / ".ssh"), 0700u);
  EXPECT_FALSE(stdfs::exists(home / ".ssh" / "authorized_keys.tmp"));
}

// No case runs systemctl or creates .ssh, so the payload and key are validated before the service
// check or any file work. Refused inputs include a missing field, a field of the wrong type, a
// three-item array, a bare string, a blank key, a line feed, a carriage return and a NUL byte.
TEST_F(SshAccessTest, BadPayloadsAndKeysAreRefusedBeforeAnythingRuns) {
  struct Case {
    std::string payload, error;
  };
  const std::string invalid = "configure-ssh-access job payload was invalid: ";
  const std::string one_line = invalid + "publicKey must be a single non-empty line";
  const std::vector<Case> cases = {
      {"absent", "configure-ssh-access job payload was missing"},
      {"null", "configure-ssh-access job payload was missing"},
      {R"({"publicKey":"k","label":"l","algorithm":"a"})", invalid + "missing field `fingerprint`"},
      {R"({"publicKey":"k","label":7,"algorithm":"a","fingerprint":"f"})", invalid},
      {R"(["k","l","a"])", invalid},
      {R"("k")", invalid},
      {payload("   "), one_line},
      {payload("ssh-ed25519 A\nssh-ed25519 B"), one_line},
      {payload("ssh-ed25519 A\rB"), one_line},
      {payload(std::string("ssh-ed25519 A\0B", 15)), one_line},
  };
  for (const auto& c : cases) {
    auto r = configure(c.payload);
    ASSERT_FALSE(r.ok()) << c.payload;
    EXPECT_EQ(r.error().display().substr(0, c.error.size()), c.error) << c.payload;
  }
  EXPECT_TRUE(w.systemctl.calls().empty());
  EXPECT_FALSE(stdfs::exists(home / ".ssh"));
}

// The array form gives the four values in order (key, label, algorithm, fingerprint). Unknown
// object keys such as "x" are ignored.
TEST_F(SshAccessTest, ArrayFormAndExtraKeysAreAccepted) {
  ASSERT_TRUE(configure(R"(["ssh-ed25519 ARR","arr","ed25519","SHA256:y"])").ok());
  EXPECT_EQ(key_text(), block("ssh-ed25519 ARR"));
  ASSERT_TRUE(configure(R"({"publicKey":"ssh-ed25519 OBJ","label":"o","algorithm":"a","fingerprint":"f","x":1})").ok());
  EXPECT_EQ(key_text(), block("ssh-ed25519 OBJ"));
}

// An inactive ssh.service leads to a query of sshd.service. When both are inactive the job is
// refused before .ssh is created.
TEST_F(SshAccessTest, ServiceCheckFallsBackToSshdAndRefusesWhenBothAreDown) {
  w.systemctl.on("is-active", "ssh.service", "echo inactive; exit 3");
  ASSERT_TRUE(configure(payload("ssh-ed25519 A")).ok());
  EXPECT_EQ(w.systemctl.calls(), (std::vector<std::string>{"is-active ssh.service", "is-active sshd.service"}));

  // .ssh is removed so the refused run can be shown to create nothing.
  stdfs::remove_all(home / ".ssh");
  w.systemctl.on("is-active", "sshd.service", "echo inactive; exit 3");
  auto r = configure(payload("ssh-ed25519 A"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "Neither ssh.service nor sshd.service is active on this Ostrel Agent. Enable the device SSH service before "
            "installing a cloud-managed SSH key.");
  EXPECT_FALSE(stdfs::exists(home / ".ssh"));
}

TEST_F(SshAccessTest, MissingHomeIsNamed) {
  stdfs::remove_all(home);
  auto r = configure(payload("ssh-ed25519 A"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Managed SSH user home '" + home.string() +
                                     "' was not found; create the yelt account before installing a cloud-managed "
                                     "SSH key.");
}

// A link in place of the folder or of the key file makes both configure and revoke fail with an
// I/O error. The outside file keeps its text, and the link itself stays.
TEST_F(SshAccessTest, PlantedLinksAreRefusedAndTheirTargetsUntouched) {
  const stdfs::path elsewhere = w.dir.path() / "elsewhere";
  write_file(elsewhere / "authorized_keys", "root's file\n");
  // A link in place of the folder.
  stdfs::create_directory_symlink(elsewhere, home / ".ssh");
  auto r = configure(payload("ssh-ed25519 A"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display().rfind("I/O error: ", 0), 0u) << r.error().display();
  EXPECT_FALSE(revoke_ssh_access("kiosk", home.string()).ok());
  EXPECT_EQ(fs::read_file(elsewhere / "authorized_keys").value(), "root's file\n");
  EXPECT_TRUE(stdfs::is_symlink(home / ".ssh"));

  // A link in place of the key file.
  stdfs::remove(home / ".ssh");
  stdfs::create_directories(home / ".ssh");
  stdfs::create_symlink(elsewhere / "authorized_keys", keys);
  r = configure(payload("ssh-ed25519 A"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display().rfind("I/O error: ", 0), 0u) << r.error().display();
  EXPECT_FALSE(revoke_ssh_access("kiosk", home.string()).ok());
  EXPECT_EQ(fs::read_file(elsewhere / "authorized_keys").value(), "root's file\n");
  EXPECT_TRUE(stdfs::is_symlink(keys));
  EXPECT_FALSE(stdfs::exists(home / ".ssh" / "authorized_keys.tmp"));
}

// Revoke with no key file succeeds and creates nothing. When only a managed block is present, the
// whole file is removed. Otherwise user lines are kept with LF endings, and the modes are reset to
// 0600 and 0700.
TEST_F(SshAccessTest, RevokeRemovesOnlyTheManagedBlock) {
  const std::string summary = "Managed SSH key removed from yelt on kiosk.";
  // No key file: success, nothing created.
  auto r = revoke_ssh_access("kiosk", home.string());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->summary, summary);
  EXPECT_FALSE(stdfs::exists(home / ".ssh"));

  // Only a managed block: the file goes.
  ASSERT_TRUE(configure(payload("ssh-ed25519 A")).ok());
  ASSERT_TRUE(revoke_ssh_access("kiosk", home.string()).ok());
  EXPECT_FALSE(stdfs::exists(keys));

  // User keys stay, with line-feed endings.
  write_file(keys, "ssh-rsa U1\r\n" + block("K") + "ssh-rsa U2\r\n");
  ::chmod((home / ".ssh").c_str(), 0750);
  ASSERT_TRUE(revoke_ssh_access("kiosk", home.string()).ok());
  EXPECT_EQ(key_text(), "ssh-rsa U1\nssh-rsa U2\n");
  EXPECT_EQ(mode_of(keys), 0600u);
  EXPECT_EQ(mode_of(home / ".ssh"), 0700u);
}

// The key-file folder is created in both runs but matters only for revoke; configure fails because
// no payload was queued. `*r` is true when a job was claimed.
TEST(SshAccessJobTest, FailureSummariesOfBothJobsAreRedacted) {
  for (const char* kind : {"configure-ssh-access", "revoke-ssh-access"}) {
    JobWorld w;
    // configure: no payload; revoke: the key file is a folder.
    std::filesystem::create_directories(std::filesystem::path(w.context.ssh_user_home) / ".ssh" / "authorized_keys" / "x");
    w.queue_job(kind);
    auto r = process_cloud_job_once_blocking(w.context);
    ASSERT_TRUE(r.ok() && *r) << kind;
    EXPECT_EQ((*r)->state, "failed");
    // The first report sent to the job's status path carries the failed summary.
    const auto report = nlohmann::json::parse(w.cloud.requests_to(w.status_path()).at(0).body);
    EXPECT_EQ(report["summary"], "<redacted>") << kind;
  }
}

}  // namespace
}  // namespace ov::jobs

/*
 * Checks how the health code decides whether setup is effectively complete and which staged-draft
 * text to report, given a bootstrap state and a setup activation context. It also checks how the
 * bootstrap state file is read into a snapshot. The runtime artifact collector is checked too: it
 * reads files under a setup root into a snapshot of presence flags, parsed fields, a version
 * string and ordered warnings. A temp directory fixture lays out the artifact files each case
 * needs.
 */
#include "daemon/health/bootstrap.hpp"

#include <fstream>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ov::health {
namespace {

namespace stdfs = std::filesystem;
using provisioner::SetupActivationContext;
using provisioner::SetupInstallProgressSnapshot;
using provisioner::SetupInstallState;

// Creates the parent directories first so fixtures can sit at any depth. The binary stream writes
// the text byte for byte and closes the file when the temporary stream is destroyed.
void write(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Builds an activation context holding an optional staged draft time. When a state is given, it
// also sets install progress with that state and the other two fields empty. With no state the
// progress stays unset, and the code then treats progress as unavailable.
SetupActivationContext context(std::optional<std::uint64_t> draft, std::optional<SetupInstallState> state) {
  SetupActivationContext c;
  c.staged_draft_updated_at_unix = draft;
  if (state) c.install_progress = SetupInstallProgressSnapshot{*state, std::nullopt, std::nullopt};
  return c;
}

// These are the expected staged_draft_text results: queued or running progress, then a newer draft
// that is idle, blocked, failed, or has no progress at all.
const std::string kQueued =
    "The current staged draft is queued and has not completed activation yet, so runtime health may still reflect "
    "the last completed setup.";
const std::string kRunning =
    "The current staged draft is still applying, so runtime health may still reflect the last completed setup until "
    "the rerun finishes.";
const std::string kIdle =
    "A newer staged draft is saved but has not been activated yet, so runtime health still reflects the last "
    "completed setup.";
const std::string kBlocked =
    "A newer staged draft is blocked and did not finish activation, so runtime health may still reflect the last "
    "completed setup.";
const std::string kFailed =
    "A newer staged draft failed and did not finish activation, so runtime health may still reflect the last "
    "completed setup.";
const std::string kUnavailable =
    "A newer staged draft is present but its install progress is unavailable, so runtime health may still reflect "
    "the last completed setup.";

// Running or queued progress blocks completion even without a draft time. Otherwise only a draft
// newer than updated_at_unix matters: u is not newer and u - 1 is ignored even when blocked. A
// newer draft marked completed still counts as complete, and a false flag always stays false.
TEST(BootstrapSnapshotTest, EffectiveSetupCompleteAndDraftText) {
  using S = SetupInstallState;
  struct Case {
    bool flag;
    std::optional<std::uint64_t> draft;
    std::optional<S> progress;
    bool complete;
    std::optional<std::string> text;
  };
  const std::uint64_t u = 1000;  // the state's updated_at_unix
  const Case cases[] = {
      {true, std::nullopt, std::nullopt, true, std::nullopt},
      {false, std::nullopt, std::nullopt, false, std::nullopt},
      {true, std::nullopt, S::running, false, kRunning},
      {true, std::nullopt, S::queued, false, kQueued},
      {true, u, S::idle, true, std::nullopt},  // a draft as old as the state is not newer
      {true, u + 1, S::idle, false, kIdle},
      {true, u + 1, S::blocked, false, kBlocked},
      {true, u + 1, S::failed, false, kFailed},
      {true, u + 1, std::nullopt, false, kUnavailable},
      {true, u + 1, S::completed, true, std::nullopt},
      {false, u + 1, S::completed, false, std::nullopt},
      {true, u - 1, S::blocked, true, std::nullopt},
  };
  // Each bootstrap snapshot carries the case's expected completeness. This way staged_draft_text
  // sees the same state that effective_setup_complete just produced.
  for (const auto& c : cases) {
    auto ctx = context(c.draft, c.progress);
    EXPECT_EQ(effective_setup_complete(c.flag, u, ctx), c.complete) << c.flag << " " << c.draft.value_or(0);
    BootstrapRuntimeSnapshot boot{true, ProvisioningStage::connected, c.complete, u};
    EXPECT_EQ(staged_draft_text(boot, ctx), c.text) << c.draft.value_or(0);
  }
  // Without a bootstrap state any staged draft is newer.
  EXPECT_EQ(staged_draft_text(BootstrapRuntimeSnapshot{}, context(5, std::nullopt)), kUnavailable);
}

// The state file gives presence, provisioning stage, setup_complete and updated_at_unix, in the
// order the snapshot's braces list them.
TEST(BootstrapSnapshotTest, ReadsTheStateFile) {
  ov::test::TempDir dir;
  auto path = dir.path() / "bootstrap-state.json";
  // A missing state file is not an error; it yields the default snapshot with no state present.
  EXPECT_EQ(collect_bootstrap_snapshot(path, {}).value(), BootstrapRuntimeSnapshot{});
  write(path, R"({"version":1,"device":{"hostname":"h","hardware_model":"m","supported":true},
    "provisioning":"connecting","wifi":{"hidden":false},"setup_complete":true,"created_at_unix":1,"updated_at_unix":900})");
  EXPECT_EQ(collect_bootstrap_snapshot(path, {}).value(),
            (BootstrapRuntimeSnapshot{true, ProvisioningStage::connecting, true, 900}));
  // A draft at 901 with idle progress is newer than the file's 900. The snapshot therefore reports
  // setup as incomplete, although the file says true.
  EXPECT_EQ(collect_bootstrap_snapshot(path, context(901, SetupInstallState::idle)).value().setup_complete, false);
  write(path, "{not json");
  auto bad = collect_bootstrap_snapshot(path, {});
  ASSERT_FALSE(bad.ok());
  // The parse error is wrapped, so its display starts with the device state prefix and then the
  // JSON prefix.
  EXPECT_EQ(bad.error().display().rfind("device state error: JSON error: ", 0), 0u) << bad.error().display();
}

// Each test gets a fresh temp root. config_dir is where the receipt and validation artifacts live
// under that root.
class ArtifactSnapshotTest : public ::testing::Test {
 protected:
  stdfs::path config_dir() const { return dir.path() / "runtime" / "ostrel" / "config"; }
  // Creates the phase3 directory, the install plan and a successful verification. Together these
  // are the artifacts whose absence the collector warns about once setup is complete.
  void full_setup() const {
    stdfs::create_directories(dir.path() / "phase3");
    write(dir.path() / "phase3" / "install-plan.json", "{}");
    write(config_dir() / "install-verification.json", R"({"success":true,"stdout_excerpt":"ostrel 1.0"})");
  }
  RuntimeArtifactsSnapshot collect(const BootstrapRuntimeSnapshot& boot, const SetupActivationContext& ctx = {}) const {
    return collect_runtime_artifact_snapshot(dir.path(), boot, ctx);
  }
  ov::test::TempDir dir;
  // A completed state at time 1000; any draft after 1000 counts as newer.
  const BootstrapRuntimeSnapshot complete{true, ProvisioningStage::connected, true, 1000};
};

TEST_F(ArtifactSnapshotTest, NothingPresent) {
  // Without a bootstrap state, not even missing artifacts are reported, so the snapshot equals the
  // default.
  auto without_state = collect(BootstrapRuntimeSnapshot{});
  EXPECT_EQ(without_state, RuntimeArtifactsSnapshot{});
  auto with_state = collect(complete);
  EXPECT_EQ(with_state.warnings,
            (std::vector<std::string>{"Phase 3 runtime state is missing.",
                                      "Phase 3 install plan is missing from the persisted setup state.",
                                      "Ostrel install verification artifact is missing from the persisted setup state."}));
}

// Fields of the wrong type or sign, such as -5, "yes", 1.5 or a top-level array, become nullopt
// instead of failing the read, and the file still counts as present. The version is the first
// non-blank line of the excerpt, trimmed. The failed install is the only warning, because every
// setup artifact exists and there is no draft.
TEST_F(ArtifactSnapshotTest, ReadsFieldsAndVersion) {
  full_setup();
  write(config_dir() / "install-receipt.json", R"({"success":false,"executed_at_unix":1700000000})");
  write(config_dir() / "install-verification.json",
        "{\"success\":true,\"executed_at_unix\":-5,\"stdout_excerpt\":\"\\n  \\n  ostrel 2.3.1  \\r\\nmore\"}");
  write(config_dir() / "provider-validation.json",
        R"({"provider_kind":"ollama","success":"yes","validated_at_unix":1.5})");
  write(config_dir() / "gateway-validation.json", R"([true, 5])");
  auto s = collect(complete);
  EXPECT_TRUE(s.phase3_state_present);
  EXPECT_TRUE(s.install_plan_present);
  EXPECT_TRUE(s.install_receipt_present && s.install_verification_present && s.provider_validation_present &&
              s.gateway_validation_present);
  EXPECT_EQ(s.install_success, false);
  EXPECT_EQ(s.install_executed_at_unix, 1700000000u);
  EXPECT_EQ(s.verification_success, true);
  EXPECT_EQ(s.verification_executed_at_unix, std::nullopt);
  EXPECT_EQ(s.ostrel_version, "ostrel 2.3.1");
  EXPECT_EQ(s.provider_kind, "ollama");
  EXPECT_EQ(s.provider_validation_success, std::nullopt);
  EXPECT_EQ(s.provider_validated_at_unix, std::nullopt);
  EXPECT_EQ(s.gateway_validation_success, std::nullopt);
  EXPECT_EQ(s.warnings, std::vector<std::string>{"Ostrel install receipt reported a failed install command."});
}

// A 130-character excerpt keeps its first 120 characters plus "...". An excerpt that mentions an
// API key is replaced as a whole. An excerpt of whitespace only gives no version.
TEST_F(ArtifactSnapshotTest, VersionIsCutAndRedacted) {
  full_setup();
  write(config_dir() / "install-verification.json", "{\"stdout_excerpt\":\"" + std::string(130, 'v') + "\"}");
  EXPECT_EQ(collect(complete).ostrel_version, std::string(120, 'v') + "...");
  write(config_dir() / "install-verification.json", R"j({"stdout_excerpt":"ostrel 1.0 (API KEY missing)"})j");
  EXPECT_EQ(collect(complete).ostrel_version, "<redacted>");
  write(config_dir() / "install-verification.json", R"({"stdout_excerpt":"  \n "})");
  EXPECT_EQ(collect(complete).ostrel_version, std::nullopt);
}

// Warnings come in a fixed order. First come read and parse problems with the artifact files, then
// the context's own errors copied verbatim, then the missing-setup warnings, then the provider
// failure, and last the staged draft text. A directory or an empty file still counts as present.
TEST_F(ArtifactSnapshotTest, WarningOrder) {
  stdfs::create_directories(config_dir() / "install-receipt.json");  // a directory: unreadable
  write(config_dir() / "gateway-validation.json", "");                  // empty: not JSON
  write(config_dir() / "provider-validation.json", R"({"success":false})");
  // Draft 2000 is newer than the state's 1000 and has no progress, so the last warning is the
  // unavailable text.
  SetupActivationContext ctx = context(2000, std::nullopt);
  ctx.errors = {"install progress artifact is missing required fields: missing field `state` at line 1 column 2"};
  auto s = collect(complete, ctx);
  EXPECT_TRUE(s.install_receipt_present);
  EXPECT_TRUE(s.gateway_validation_present);
  ASSERT_EQ(s.warnings.size(), 8u);
  EXPECT_EQ(s.warnings[0].rfind("install receipt artifact is unreadable: ", 0), 0u) << s.warnings[0];
  EXPECT_EQ(s.warnings[1].rfind("gateway validation artifact is not valid JSON: ", 0), 0u) << s.warnings[1];
  EXPECT_EQ(s.warnings[2], ctx.errors[0]);
  EXPECT_EQ(s.warnings[3], "Phase 3 runtime state is missing.");
  EXPECT_EQ(s.warnings[4], "Phase 3 install plan is missing from the persisted setup state.");
  EXPECT_EQ(s.warnings[5], "Ostrel install verification artifact is missing from the persisted setup state.");
  EXPECT_EQ(s.warnings[6], "Configured provider validation reported failure.");
  EXPECT_EQ(s.warnings[7], kUnavailable);
}

// With setup_complete false, the missing-artifact warnings are skipped. Only the draft text for
// the running install remains.
TEST_F(ArtifactSnapshotTest, IncompleteSetupRaisesNoSetupWarnings) {
  BootstrapRuntimeSnapshot running{true, ProvisioningStage::connected, false, 1000};
  auto s = collect(running, context(std::nullopt, SetupInstallState::running));
  EXPECT_EQ(s.warnings, std::vector<std::string>{kRunning});
}

}  // namespace
}  // namespace ov::health

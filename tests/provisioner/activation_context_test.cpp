/*
 * Tests load_setup_activation_context against a temporary setup root that holds a staged draft
 * file and an install-progress file. The fixture writes either file's text directly, and each test
 * then loads the context and checks the three things it keeps: the draft's updated_at_unix time,
 * the progress snapshot and a list of error strings. Table-driven cases show which draft times
 * survive and how progress states are mapped, and that a malformed progress record gives exactly
 * one prefixed error and no snapshot. The last test pins the draft's error ahead of the
 * progress's.
 */
#include "provisioner/activation_context.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace ov::provisioner {
namespace {

class ActivationContextTest : public ::testing::Test {
 protected:
  // Truncating means each case fully replaces the previous text, so a loop can reuse one file for
  // all its cases.
  void draft(const std::string& text) { std::ofstream(root_.path() / "staged-config.json", std::ios::trunc) << text; }
  void progress(const std::string& text) {
    std::ofstream(root_.path() / "install-progress.json", std::ios::trunc) << text;
  }
  // Each call reads the whole root again, so a test that rewrites one file still sees the other
  // file as last written.
  SetupActivationContext load() { return load_setup_activation_context(root_.path()); }
  ov::test::TempDir root_;
};

// With neither file present the context equals a default-constructed one: no time, no progress and
// no errors.
TEST_F(ActivationContextTest, NoFilesNoTrace) { EXPECT_EQ(load(), SetupActivationContext{}); }

TEST_F(ActivationContextTest, StagedDraftTime) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> time;
  };
  // Only a non-negative integer that fits u64 is kept, from 1700000000 up to the maximum
  // 18446744073709551615; a fraction, a negative, a quoted number, exponent form 1e3, one past the
  // maximum, an array root and a missing field all give no time.
  const std::vector<Case> cases = {
      {R"({"updated_at_unix": 1700000000, "gateways": []})", 1700000000},
      {R"({"updated_at_unix": 18446744073709551615})", 18446744073709551615u},
      {R"({"updated_at_unix": 17.5})", std::nullopt},
      {R"({"updated_at_unix": -3})", std::nullopt},
      {R"({"updated_at_unix": "1700000000"})", std::nullopt},
      {R"({"updated_at_unix": 1e3})", std::nullopt},
      {R"({"updated_at_unix": 18446744073709551616})", std::nullopt},
      {R"([{"updated_at_unix": 5}])", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    draft(c.text);
    auto ctx = load();
    EXPECT_EQ(ctx.staged_draft_updated_at_unix, c.time) << c.text;
    // None of these shapes is reported: valid JSON whose time is unusable is dropped silently,
    // unlike text that is not JSON at all.
    EXPECT_TRUE(ctx.errors.empty()) << c.text;
  }
}

TEST_F(ActivationContextTest, InstallProgressStates) {
  struct Case {
    std::string text;
    std::optional<SetupInstallState> state;
  };
  // The first case expects idle although the record says queued: queued with step exactly
  // "draft-saved" reads as idle, while "draft-saved " with a trailing space, no step, or running
  // with that step keep their own state. A null time and unknown fields are accepted.
  const std::vector<Case> cases = {
      {R"({"state": "queued", "step": "draft-saved"})", SetupInstallState::idle},
      {R"({"state": "queued", "step": "draft-saved "})", SetupInstallState::queued},
      {R"({"state": "queued"})", SetupInstallState::queued},
      {R"({"state": "running", "step": "draft-saved"})", SetupInstallState::running},
      {R"({"state": "failed", "updated_at_unix": null, "other": 1})", SetupInstallState::failed},
  };
  for (const auto& c : cases) {
    progress(c.text);
    auto ctx = load();
    ASSERT_TRUE(ctx.install_progress) << c.text;
    EXPECT_EQ(ctx.install_progress->state, c.state) << c.text;
    EXPECT_TRUE(ctx.errors.empty()) << c.text;
  }
  // A complete record maps onto the snapshot field by field: state, step, and updated_at_unix 99.
  progress(R"({"state": "completed", "step": "activate", "updated_at_unix": 99})");
  EXPECT_EQ(load().install_progress,
            (SetupInstallProgressSnapshot{SetupInstallState::completed, "activate", std::uint64_t{99}}));
}

TEST_F(ActivationContextTest, InvalidProgressRecordsAreReportedWithTheReadersText) {
  // Every record error is this prefix followed by the reader's own message with its line and
  // column.
  const std::string prefix = "install progress artifact is missing required fields: ";
  struct Case {
    std::string text;
    std::string error;
  };
  // A missing state, an unknown state name, a repeated key, a negative time and a bare string root
  // each drop the snapshot.
  const std::vector<Case> cases = {
      {R"({"step": "x"})", "missing field `state` at line 1 column 13"},
      {R"({"state": "paused"})",
       "unknown variant `paused`, expected one of `idle`, `queued`, `running`, `blocked`, `completed`, `failed` "
       "at line 1 column 18"},
      {R"({"state": "idle", "state": "idle"})", "duplicate field `state` at line 1 column 33"},
      {R"({"state": "idle", "updated_at_unix": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 39"},
      {R"("running")", "invalid type: string \"running\", expected struct SetupInstallProgressSnapshot at line 1 column 9"},
  };
  for (const auto& c : cases) {
    progress(c.text);
    auto ctx = load();
    EXPECT_FALSE(ctx.install_progress) << c.text;
    EXPECT_EQ(ctx.errors, std::vector<std::string>{prefix + c.error}) << c.text;
  }
}

TEST_F(ActivationContextTest, ErrorsKeepTheirOrder) {
  // Text that is not JSON, and a progress file cut off after its first key, each give a "not valid
  // JSON" error rather than a record error.
  draft("{not json");
  progress("{\"state\": ");
  auto ctx = load();
  EXPECT_FALSE(ctx.staged_draft_updated_at_unix);
  EXPECT_FALSE(ctx.install_progress);
  ASSERT_EQ(ctx.errors.size(), 2u);
  EXPECT_EQ(ctx.errors[0].rfind("staged setup draft artifact is not valid JSON: ", 0), 0u) << ctx.errors[0];
  EXPECT_EQ(ctx.errors[1].rfind("install progress artifact is not valid JSON: ", 0), 0u) << ctx.errors[1];

  // The progress's record error comes after the draft's read error too.
  progress(R"({"step": "x"})");
  // Only the progress file was rewritten, so the broken draft still produces the first error.
  ctx = load();
  ASSERT_EQ(ctx.errors.size(), 2u);
  EXPECT_EQ(ctx.errors[0].rfind("staged setup draft artifact is not valid JSON: ", 0), 0u) << ctx.errors[0];
  EXPECT_EQ(ctx.errors[1],
            "install progress artifact is missing required fields: missing field `state` at line 1 column 13");
}

}  // namespace
}  // namespace ov::provisioner

/*
 * Tests load_install_plan, which reads phase3/install-plan.json under a setup root and returns a
 * result that holds an optional plan. The fixture writes each plan text through put(), creating
 * the phase3 folder first, inside a temporary root of its own. A missing file gives success with
 * no plan; a malformed record gives a JSON error that names a line and column; a path that cannot
 * be read, or text that is not valid UTF-8, gives an I/O error.
 */
#include "provisioner/install_plan.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace ov::provisioner {
namespace {

namespace stdfs = std::filesystem;

class InstallPlanTest : public ::testing::Test {
 protected:
  void put(const std::string& text) {
    stdfs::create_directories(root_.path() / "phase3");
    // trunc matters because the malformed-plan loop calls put once per case: each case's text
    // replaces the last one rather than being appended to it.
    std::ofstream(plan(), std::ios::binary | std::ios::trunc) << text;
  }
  stdfs::path plan() const { return root_.path() / "phase3" / "install-plan.json"; }
  ov::test::TempDir root_;
};

TEST_F(InstallPlanTest, MissingFileIsNoPlan) {
  auto r = load_install_plan(root_.path());
  ASSERT_TRUE(r);
  // Success holding an empty optional: an absent plan is not an error.
  EXPECT_FALSE(r.value());
}

TEST_F(InstallPlanTest, MinimalPlanHasEmptyDefaults) {
  // Only version, draft_fingerprint and generated_at_unix are required, and null for an optional
  // field reads as absent. The fingerprint is the largest 64-bit unsigned value, which shows it is
  // parsed without narrowing.
  put(R"({"version": 1, "draft_fingerprint": 18446744073709551615, "generated_at_unix": 1700000000,
          "llm_provider": null, "device_name": null})");
  auto r = load_install_plan(root_.path());
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r.value());
  // A default-built plan with just the three required fields set must compare equal, so every
  // other field must default to empty or absent.
  InstallPlan want;
  want.version = 1;
  want.draft_fingerprint = 18446744073709551615u;
  want.generated_at_unix = 1700000000;
  EXPECT_EQ(*r.value(), want);
}

// Unknown keys at the top level ("unknown") and inside a gateway ("extra") are ignored rather than
// rejected.
TEST_F(InstallPlanTest, FullPlanKeepsOrderAndLaterSettingWins) {
  put(R"({
  "version": 2, "draft_fingerprint": 42, "generated_at_unix": 7,
  "device_name": "Kitchen", "timezone": "Europe/Berlin", "unknown": {"nested": [1, 2]},
  "gateways": [
    {"id": "tg", "kind": "telegram", "enabled": true, "settings": {"b": "2", "a": "1", "b": "3"}, "extra": 1},
    {"id": "dc", "kind": "discord", "enabled": false}
  ],
  "llm_provider": {"kind": "ollama", "settings": {"model": "qwen"}},
  "planned_steps": [{"id": "s1", "label": "One", "detail": "first"}, {"id": "s2", "label": "Two", "detail": ""}]
})");
  auto r = load_install_plan(root_.path());
  ASSERT_TRUE(r) << r.error().display();
  const InstallPlan& p = *r.value();
  EXPECT_EQ(p.device_name, "Kitchen");
  EXPECT_EQ(p.timezone, "Europe/Berlin");
  ASSERT_EQ(p.gateways.size(), 2u);
  // The repeated key "b" keeps its later value "3". Settings are held in a std::map, so they
  // compare in key order, not file order.
  EXPECT_EQ(p.gateways[0].settings, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
  EXPECT_TRUE(p.gateways[0].enabled);
  EXPECT_EQ(p.gateways[1].id, "dc");
  // A gateway without a settings object gets an empty map rather than failing.
  EXPECT_TRUE(p.gateways[1].settings.empty());
  ASSERT_TRUE(p.llm_provider);
  EXPECT_EQ(p.llm_provider->kind, "ollama");
  ASSERT_EQ(p.planned_steps.size(), 2u);
  EXPECT_EQ(p.planned_steps[1].id, "s2");
}

TEST_F(InstallPlanTest, MalformedPlansGiveTheRecordLayersMessage) {
  const std::string head = R"("version": 1, "draft_fingerprint": 1, "generated_at_unix": 1)";
  struct Case {
    std::string text;
    std::string error;
  };
  // Covered: null where a list is expected, a missing required field, a non-string setting value,
  // a version too large for u16, a repeated top-level field, text after the object, and a negative
  // fingerprint. Unlike a repeated settings key, a repeated top-level field is rejected.
  const std::vector<Case> cases = {
      {"{" + head + R"(, "gateways": null})", "JSON error: invalid type: null, expected a sequence at line 1 column 79"},
      {"{" + head + R"(, "gateways": [{"id": "a", "kind": "k"}]})",
       "JSON error: missing field `enabled` at line 1 column 100"},
      {"{" + head + R"(, "gateways": [{"id": "a", "kind": "k", "enabled": true, "settings": {"x": 1}}]})",
       "JSON error: invalid type: integer `1`, expected a string at line 1 column 137"},
      {R"({"version": 70000, "draft_fingerprint": 1, "generated_at_unix": 1})",
       "JSON error: invalid value: integer `70000`, expected u16 at line 1 column 17"},
      {R"({"version": 1, "draft_fingerprint": 1})", "JSON error: missing field `generated_at_unix` at line 1 column 38"},
      {"{" + head + R"(, "version": 1})", "JSON error: duplicate field `version` at line 1 column 73"},
      {"{" + head + "} {}", "JSON error: trailing characters at line 1 column 64"},
      {R"({"version": 1, "draft_fingerprint": -1, "generated_at_unix": 1})",
       "JSON error: invalid value: integer `-1`, expected u64 at line 1 column 38"},
  };
  for (const auto& c : cases) {
    put(c.text);
    auto r = load_install_plan(root_.path());
    ASSERT_FALSE(r) << c.text;
    // Every case must come back as a JSON error, not an I/O error.
    EXPECT_TRUE(r.error().is_json()) << c.text;
    EXPECT_EQ(r.error().display(), c.error) << c.text;
  }
}

TEST_F(InstallPlanTest, UnreadablePlanIsAnIoError) {
  // A directory at the plan path is not treated as a missing file: reading it fails with the OS
  // error instead.
  stdfs::create_directories(plan());
  auto r = load_install_plan(root_.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "I/O error: Is a directory (os error 21)");
  stdfs::remove(plan());
  // A byte that is not valid UTF-8 fails while the text is read, before JSON parsing, so it is
  // reported as I/O rather than JSON.
  put("{\"device_name\": \"\xff\"}");
  r = load_install_plan(root_.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "I/O error: stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace ov::provisioner

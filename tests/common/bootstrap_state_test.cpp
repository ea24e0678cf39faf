/*
 * Checks load_state on bootstrap-state JSON: the object form and the positional array form, keys
 * matched case-sensitively with unknown keys ignored, missing or unreachable files read as no
 * state, and the exact display text of each I/O and JSON error. Every test writes through one
 * temp-dir file, and outcome folds a load into a single string for table checks.
 */
#include "common/bootstrap_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace ov {
namespace {

constexpr const char* kDevice =
    R"({"hostname":"yelt-1","hardware_model":"pi5","serial_number":null,"supported":true})";
constexpr const char* kWifi = R"({"ssid":"home","hidden":false,"country":"DE"})";

// extra is spliced in just before the closing brace and provisioning is inserted as raw JSON, so
// callers pass their own quotes; the JSON error columns below depend on this exact text.
std::string state_json(const std::string& extra = "", const std::string& provisioning = "\"connected\"") {
  return std::string("{\"version\":1,\"device\":") + kDevice + ",\"provisioning\":" + provisioning +
         ",\"wifi\":" + kWifi + ",\"setup_complete\":true,\"created_at_unix\":10,\"updated_at_unix\":20" + extra +
         "}";
}

class BootstrapStateTest : public ::testing::Test {
 protected:
  // Each call overwrites the same file, so repeated outcome calls inside one test reuse one path.
  std::filesystem::path write(const std::string& content) {
    auto p = dir_.path() / "bootstrap-state.json";
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // The display text of the error, or "ok"/"none".
  std::string outcome(const std::string& content) {
    auto r = load_state(write(content));
    if (!r) return r.error().display();
    return r.value() ? "ok" : "none";
  }
  ov::test::TempDir dir_;
};

TEST_F(BootstrapStateTest, DefaultPath) {
  EXPECT_EQ(default_state_path(), "/var/lib/yelt-ostrel/bootstrap-state.json");
}

TEST_F(BootstrapStateTest, ReadsTheState) {
  // The nested unknown "extra" and the wrongly cased "Version" are both ignored; "version" alone
  // is read.
  auto r = load_state(write(state_json(R"(,"extra":{"deep":[1,[2,{"x":null}]]},"Version":"x")")));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r.value());
  const BootstrapState& s = *r.value();
  EXPECT_EQ(s.version, 1);
  EXPECT_EQ(s.device.hostname, "yelt-1");
  EXPECT_EQ(s.device.hardware_model, "pi5");
  EXPECT_FALSE(s.device.serial_number);
  // Keys absent from the object, such as primary_mac here and ip_address below, read as empty
  // optionals.
  EXPECT_FALSE(s.device.primary_mac);
  EXPECT_TRUE(s.device.supported);
  EXPECT_EQ(s.provisioning, ProvisioningStage::connected);
  EXPECT_EQ(s.wifi.ssid, "home");
  EXPECT_EQ(s.wifi.country, "DE");
  EXPECT_FALSE(s.wifi.ip_address);
  EXPECT_TRUE(s.setup_complete);
  EXPECT_EQ(s.created_at_unix, 10u);
  EXPECT_EQ(s.updated_at_unix, 20u);
}

TEST_F(BootstrapStateTest, EveryKeyIsReadUnderItsOwnName) {
  // All keys come in reverse order, so any match by position instead of by name would fail the
  // comparison.
  auto r = load_state(write(
      R"({"updated_at_unix":4,"created_at_unix":3,"setup_complete":false,)"
      R"("wifi":{"last_error":"auth","ip_address":"10.0.0.7","country":"NL","hidden":true,"ssid":"lab"},)"
      R"("provisioning":"retry-required",)"
      R"("device":{"supported":false,"primary_mac":"aa:bb","serial_number":"SN1","hardware_model":"m","hostname":"h"},)"
      R"("version":2})"));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r.value());
  // Built positionally in field order, which is also the order the array form uses.
  const BootstrapState expected{
      2, DeviceIdentity{"h", "m", "SN1", "aa:bb", false}, ProvisioningStage::retry_required,
      WifiState{"lab", true, "NL", "10.0.0.7", "auth"}, false, 3, 4};
  EXPECT_EQ(*r.value(), expected);
  // Each stage's wire text must map back to the same text through provisioning_stage_text.
  for (const char* stage : {"idle", "receiving", "connecting", "connected", "failed", "retry-required"}) {
    auto s = load_state(write(state_json("", std::string("\"") + stage + "\"")));
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(provisioning_stage_text(s.value()->provisioning), stage);
  }
}

TEST_F(BootstrapStateTest, ArrayFormReadsLikeObjectForm) {
  std::string arr = R"([1,["yelt-1","pi5",null,null,true],"connected",["home",false,"DE",null,null],true,10,20])";
  auto a = load_state(write(arr));
  ASSERT_TRUE(a) << a.error().display();
  auto o = load_state(write(state_json()));
  EXPECT_EQ(*a.value(), *o.value());
  // Short arrays are errors at both levels: 4 elements for a WifiState and 6 for the whole state.
  EXPECT_EQ(outcome(R"([1,["h","m",null,null,true],"idle",["s",false,null,null],true,1,2])"),
            "JSON error: invalid length 4, expected struct WifiState with 5 elements at line 1 column 56");
  EXPECT_EQ(outcome(R"([1,["h","m",null,null,true],"idle",["s",false,null,null,null],true,1])"),
            "JSON error: invalid length 6, expected struct BootstrapState with 7 elements at line 1 column 69");
}

TEST_F(BootstrapStateTest, MissingFileDanglingLinkAndUnsearchableDirectoryAreNone) {
  EXPECT_FALSE(load_state(dir_.path() / "absent.json").value());
  auto link = dir_.path() / "dangling.json";
  std::filesystem::create_symlink(dir_.path() / "nowhere", link);
  EXPECT_FALSE(load_state(link).value());
  // Root ignores permission bits and could still read the file, so this case only runs for other
  // users.
  if (::geteuid() != 0) {
    auto closed = dir_.path() / "closed";
    std::filesystem::create_directory(closed);
    std::ofstream(closed / "state.json") << state_json();
    ::chmod(closed.c_str(), 0);
    auto r = load_state(closed / "state.json");
    ::chmod(closed.c_str(), 0700);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r.value());
  }
}

TEST_F(BootstrapStateTest, DirectoryAndInvalidUtf8AreIoErrors) {
  auto r = load_state(dir_.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<IoError>(r.error().variant()));
  EXPECT_EQ(r.error().display(), "I/O error: Is a directory (os error 21)");

  // C3 is a 2-byte lead followed by a byte that is not a continuation; bad UTF-8 is reported as an
  // IoError, not as a JSON error.
  auto bad = load_state(write(state_json(",\"x\":\"\xC3\x28\"")));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(std::holds_alternative<IoError>(bad.error().variant()));
  EXPECT_EQ(bad.error().display(), "I/O error: stream did not contain valid UTF-8");
}

TEST_F(BootstrapStateTest, JsonCases) {
  struct Case {
    std::string content;
    std::string expected;
  };
  // Covers the end-of-input position for empty and blank text, trailing text after the object, a
  // missing version even when other keys exist, a repeated key, a wrongly cased stage, the u16
  // bounds and float type of version, and wrong types in nested fields.
  const std::vector<Case> cases = {
      {"", "JSON error: EOF while parsing a value at line 1 column 0"},
      {" \n\t ", "JSON error: EOF while parsing a value at line 2 column 2"},
      {state_json() + "\n\r\n ", "ok"},
      {state_json() + " x", "JSON error: trailing characters at line 1 column 251"},
      {R"({"Version":1})", "JSON error: missing field `version` at line 1 column 13"},
      {R"({"setup_complete":true})", "JSON error: missing field `version` at line 1 column 23"},
      {state_json(R"(,"wifi":{"hidden":true})"), "JSON error: duplicate field `wifi` at line 1 column 256"},
      {state_json("", "\"Connected\""),
       "JSON error: unknown variant `Connected`, expected one of `idle`, `receiving`, `connecting`, `connected`, "
       "`failed`, `retry-required` at line 1 column 131"},
      {state_json("", R"({"failed":null})"), "ok"},
      {state_json("", "null"), "JSON error: invalid type: null, expected string or map at line 1 column 124"},
      {R"({"version":65536})", "JSON error: invalid value: integer `65536`, expected u16 at line 1 column 16"},
      {R"({"version":-1})", "JSON error: invalid value: integer `-1`, expected u16 at line 1 column 13"},
      {R"({"version":2.0})", "JSON error: invalid type: floating point `2.0`, expected u16 at line 1 column 14"},
      {R"({"version":1,"device":{"hostname":null}})",
       "JSON error: invalid type: null, expected a string at line 1 column 38"},
      {R"({"version":1,"device":5})", "JSON error: invalid type: integer `5`, expected struct DeviceIdentity at line 1 column 23"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.content), c.expected) << c.content;
  }
  // The single-key map form of a stage reads as that stage.
  auto failed = load_state(write(state_json("", R"({"failed":null})")));
  EXPECT_EQ(failed.value()->provisioning, ProvisioningStage::failed);
  // Upper bounds are accepted: version 65535 and created_at_unix at the u64 maximum; an empty
  // serial stays an empty string, a null ssid reads as absent, and wifi may omit its other keys.
  auto empty_serial =
      load_state(write(R"({"version":65535,"device":{"hostname":"h","hardware_model":"m","serial_number":"",)"
                       R"("supported":false},"provisioning":"idle","wifi":{"hidden":true,"ssid":null},)"
                       R"("setup_complete":false,"created_at_unix":18446744073709551615,"updated_at_unix":0})"));
  ASSERT_TRUE(empty_serial) << empty_serial.error().display();
  EXPECT_EQ(empty_serial.value()->device.serial_number, "");
  EXPECT_EQ(empty_serial.value()->version, 65535);
  EXPECT_FALSE(empty_serial.value()->wifi.ssid);
}

TEST_F(BootstrapStateTest, StageWriter) {
  // Both JSON writers give the quoted kebab-case wire text of a stage.
  EXPECT_EQ(json::to_value(ProvisioningStage::idle).dump(), "\"idle\"");
  EXPECT_EQ(json::to_compact(ProvisioningStage::retry_required), "\"retry-required\"");
  EXPECT_EQ(provisioning_stage_text(ProvisioningStage::receiving), "receiving");
}

}  // namespace
}  // namespace ov

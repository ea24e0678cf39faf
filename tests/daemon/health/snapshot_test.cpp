/*
 * Pins the JSON record of a runtime health snapshot: round trips, key order of the two written
 * forms, and what the readers accept or reject. Most reader tests start from the sample snapshot
 * and edit one top-level member of its pretty text, tying each outcome to one field. Reading
 * accepts an object or a positional array in field order, skips unknown keys and rejects
 * duplicates. Errors name the field, the variant problem or the expected element count. The
 * part-record readers apply the same rules to services, resources, network, bootstrap and
 * artifacts.
 */
#include "daemon/health/snapshot.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sample_snapshot.hpp"

namespace ov::health {
namespace {

using samples::sample_snapshot;

// The snapshot's text form with one top-level member replaced (or removed when `value` is
// empty), for reader tests.
std::string with_member(const std::string& key, const std::string& value) {
  // ordered_json keeps the written key order, so a replaced member stays in place and a new key
  // lands last.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(snapshot_to_pretty_text(sample_snapshot()));
  if (value.empty()) {
    j.erase(key);
  } else {
    j[key] = nlohmann::ordered_json::parse(value);
  }
  return j.dump();
}

std::string read_error(std::string_view text) {
  auto r = read_snapshot(text);
  // Any successful read yields "<read>", which contains none of the expected error texts.
  return r.ok() ? std::string("<read>") : r.error().message;
}

TEST(SnapshotRecordTest, TextFormRoundTripsForEachVerdict) {
  for (auto v : {RuntimeOverall::Healthy, RuntimeOverall::Degraded, RuntimeOverall::Critical}) {
    auto s = sample_snapshot(v);
    auto back = read_snapshot(snapshot_to_pretty_text(s));
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(back.value(), s);
  }
  auto empty = sample_snapshot(RuntimeOverall::Healthy);
  // Empty hints are still written, as an empty array, and read back as an empty list.
  empty.remediation_hints.clear();
  auto text = snapshot_to_pretty_text(empty);
  EXPECT_NE(text.find("\"remediation_hints\": []"), std::string::npos);
  EXPECT_EQ(read_snapshot(text).value().remediation_hints, std::vector<std::string>{});
}

TEST(SnapshotRecordTest, KeyOrderOfTextAndValueForms) {
  auto s = sample_snapshot();
  auto text = snapshot_to_pretty_text(s);
  // The pretty text puts version, generated_at_unix and overall first with two-space indentation,
  // and ends at the closing brace with no trailing newline.
  EXPECT_EQ(text.rfind("{\n  \"version\": 2,\n  \"generated_at_unix\": 1765550000,\n  \"overall\": \"degraded\",", 0), 0u)
      << text;
  EXPECT_LT(text.find("\"runtime_artifacts\""), text.find("\"remediation_hints\""));
  EXPECT_EQ(text.back(), '}');
  // The value form's dump lists keys alphabetically, nested objects included, so bootstrap opens
  // it and version closes it. Parsing both forms gives equal data.
  auto value = snapshot_to_value(s).dump();
  EXPECT_EQ(value.rfind("{\"bootstrap\":{\"provisioning\":\"connected\",\"setup_complete\":true,\"state_present\":true,", 0),
            0u)
      << value;
  EXPECT_NE(value.find(",\"version\":2}"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(value), nlohmann::json::parse(text));
  // Absent figures are written as null, never left out.
  RuntimeHealthSnapshot bare = s;
  bare.resources = ResourceSnapshot{std::nullopt, std::nullopt, std::nullopt, "/x", std::nullopt, std::nullopt, {}};
  bare.network = NetworkSnapshot{};
  auto j = nlohmann::json::parse(snapshot_to_pretty_text(bare));
  EXPECT_TRUE(j["resources"]["load_average_1m"].is_null());
  EXPECT_TRUE(j["network"]["reachability"].is_null());
  // Resources keep all seven keys with nulls in place, and the artifact record has seventeen keys.
  EXPECT_EQ(j["resources"].size(), 7u);
  EXPECT_EQ(j["runtime_artifacts"].size(), 17u);
}

TEST(SnapshotRecordTest, ReaderErrors) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // With version and remediation_hints both removed, only version is named, since it comes first
  // in the written order. The duplicate case uses raw text because an object value cannot hold
  // repeated keys. Variant names are lower-case and exact, version must lie in 0..65535,
  // generated_at_unix must be an integer, and required arrays reject null. The positional case
  // gives eight values where nine are expected.
  const Case cases[] = {
      {with_member("overall", ""), "missing field `overall`"},
      {[] {
         nlohmann::ordered_json j = nlohmann::ordered_json::parse(snapshot_to_pretty_text(sample_snapshot()));
         j.erase("version");
         j.erase("remediation_hints");
         return j.dump();
       }(),
       "missing field `version`"},
      {"{\"overall\":\"healthy\",\"overall\":\"healthy\"}", "duplicate field `overall`"},
      {with_member("overall", "\"Healthy\""), "unknown variant"},
      {with_member("overall", "\"warning\""), "unknown variant"},
      {with_member("overall", "\"\""), "unknown variant"},
      {with_member("overall", "1"), "invalid type"},
      {with_member("version", "65536"), "invalid value"},
      {with_member("version", "-1"), "invalid value"},
      {with_member("generated_at_unix", "1.5"), "invalid type"},
      {with_member("generated_at_unix", "\"17\""), "invalid type"},
      {with_member("remediation_hints", "null"), "invalid type"},
      {with_member("services", "null"), "invalid type"},
      {"\"snapshot\"", "invalid type: string \"snapshot\", expected struct RuntimeHealthSnapshot"},
      {"[2, 1, \"healthy\", {\"state_present\": false}, [], {\"disk_mount\": \"/\", \"warnings\": []}, {}, "
       "{\"phase3_state_present\": false, \"install_plan_present\": false, \"install_receipt_present\": false, "
       "\"install_verification_present\": false, \"provider_validation_present\": false, "
       "\"gateway_validation_present\": false}]",
       "invalid length 8, expected struct RuntimeHealthSnapshot with 9 elements"},
  };
  for (const auto& c : cases) {
    auto got = read_error(c.text);
    EXPECT_NE(got.find(c.error), std::string::npos) << c.text << "\n got: " << got;
  }
}

TEST(SnapshotRecordTest, ReaderAcceptsWhatItMay) {
  auto s = sample_snapshot();
  EXPECT_EQ(read_snapshot(with_member("overall", "\"critical\"")).value().overall, RuntimeOverall::Critical);
  // 65535 is the largest accepted version.
  EXPECT_EQ(read_snapshot(with_member("version", "65535")).value().version, 65535);
  auto v1 = read_snapshot(with_member("version", "1")).value();
  EXPECT_EQ(v1.version, 1);
  // A version-1 record reads and is written back as 1, not rewritten to 2.
  EXPECT_EQ(nlohmann::json::parse(snapshot_to_pretty_text(v1))["version"], 1);
  // An unknown key with a nested value is skipped and not written back.
  auto extra = read_snapshot(with_member("extra", "{\"a\": [1, {\"b\": null}]}"));
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(extra.value(), s);
  EXPECT_EQ(snapshot_to_pretty_text(extra.value()).find("extra"), std::string::npos);
  // The positional form reads as the object form.
  nlohmann::ordered_json obj = nlohmann::ordered_json::parse(snapshot_to_pretty_text(s));
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  // The array takes the values in written key order, which matches the positional field order.
  for (auto& [k, v] : obj.items()) arr.push_back(v);
  EXPECT_EQ(read_snapshot(arr.dump()).value(), s);
}

TEST(SnapshotRecordTest, PartRecordReaders) {
  auto service = [](const char* t) { return json::from_text<ServiceHealth>(t); };
  // auto_recover may be left out and then reads as false, and the unknown key x is ignored.
  auto no_auto = service(R"({"unit":"u","label":"l","required":true,"active_state":"a","enabled_state":"e","ok":false,"detail":"d","x":1})");
  ASSERT_TRUE(no_auto.ok());
  EXPECT_FALSE(no_auto.value().auto_recover);
  EXPECT_EQ(service(R"({"unit":"u","label":"l","required":true,"active_state":"a","enabled_state":"e","ok":false})").error().message,
            "missing field `detail`");
  // A null where ok expects a bool is rejected.
  EXPECT_FALSE(service(R"({"unit":"u","label":"l","required":true,"active_state":"a","enabled_state":"e","ok":null,"detail":"d"})").ok());

  // Optional figures may be omitted, while disk_mount and warnings are required.
  auto res = json::from_text<ResourceSnapshot>(R"({"disk_mount":"/var/lib/yelt-ostrel","warnings":[],"other":true})");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.value(), (ResourceSnapshot{std::nullopt, std::nullopt, std::nullopt, "/var/lib/yelt-ostrel",
                                           std::nullopt, std::nullopt, {}}));
  EXPECT_EQ(json::from_text<ResourceSnapshot>(R"({"disk_mount":"/"})").error().message, "missing field `warnings`");
  EXPECT_EQ(json::from_text<ResourceSnapshot>(R"({"disk_mount":"/","disk_mount":"/","warnings":[]})").error().message,
            "duplicate field `disk_mount`");
  // Six positional values fall short of the seven the array form needs.
  EXPECT_NE(json::from_text<ResourceSnapshot>(R"([null,null,null,"/",null,null])").error().message.find(
                "struct ResourceSnapshot with 7 elements"),
            std::string::npos);
  // A negative memory figure is rejected.
  EXPECT_FALSE(json::from_text<ResourceSnapshot>(R"({"memory_total_kib":-1,"disk_mount":"/","warnings":[]})").ok());

  // Every network field may be omitted, and four positional values are enough to read.
  EXPECT_EQ(json::from_text<NetworkSnapshot>("{}").value(), NetworkSnapshot{});
  EXPECT_EQ(json::from_text<NetworkSnapshot>(R"(["eth0","up",null,null])").value().link_state, "up");
  // A nested reachability record still needs its detail.
  EXPECT_EQ(json::from_text<NetworkSnapshot>(R"({"reachability":{"ok":false}})").error().message,
            "missing field `detail`");

  // state_present false alone reads as the default bootstrap.
  EXPECT_EQ(json::from_text<BootstrapRuntimeSnapshot>(R"({"state_present":false})").value(), BootstrapRuntimeSnapshot{});
  EXPECT_NE(json::from_text<BootstrapRuntimeSnapshot>(R"({"state_present":true,"provisioning":"online"})")
                .error()
                .message.find("unknown variant"),
            std::string::npos);
  // Sixteen positional values read, with warnings defaulting to empty. The object form, by
  // contrast, needs each presence flag.
  auto art = json::from_text<RuntimeArtifactsSnapshot>(
      R"([true,true,false,false,false,false,null,null,null,null,null,null,null,null,null,null])");
  ASSERT_TRUE(art.ok());
  EXPECT_TRUE(art.value().warnings.empty());
  EXPECT_EQ(json::from_text<RuntimeArtifactsSnapshot>(R"({"phase3_state_present":true})").error().message,
            "missing field `install_plan_present`");
}

}  // namespace
}  // namespace ov::health

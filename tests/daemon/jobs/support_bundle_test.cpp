// The support bundle built from real state files in a temp directory.
#include "daemon/jobs/support_bundle.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/cloud_link/outbox.hpp"
#include "daemon/health/history.hpp"
#include "daemon/health/sample_snapshot.hpp"
#include "job_world.hpp"

namespace ov::jobs {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::ordered_json;
using test_world::write_file;

// A fixed time is passed as "now", so generatedAtUnix and the outbox retry values can be compared
// exactly.
constexpr std::uint64_t kNow = 1765600000;

class SupportBundleTest : public ::testing::Test {
 protected:
  SupportBundleTest() {
    // The state file the world wrote is loaded; the two `value()` calls unwrap the result and then
    // the loaded state. `bridge` stays default-constructed rather than being the saved bridge
    // state.
    bootstrap = load_state(w.context.state_path).value().value();
    job.id = "job-7";
    snapshot = health::samples::sample_snapshot();
  }

  // A failed build records a failure and returns an empty string, which the later JSON parse then
  // rejects.
  std::string build_text(const provisioner::InstallPlan* plan = nullptr) {
    auto r = build_support_bundle_artifact(w.context.history_path, w.context.update_status_path, bootstrap, "Kiosk A",
                                           plan, w.context.setup_root, snapshot, bridge, job, kNow);
    EXPECT_TRUE(r.ok());
    return r ? *r : std::string();
  }
  ordered_json build(const provisioner::InstallPlan* plan = nullptr) { return ordered_json::parse(build_text(plan)); }

  // Snapshot times are 1000 + i, so the newest snapshot has the largest time.
  void write_history(std::size_t count) {
    health::RuntimeHealthHistory history;
    for (std::size_t i = 0; i < count; ++i) history.snapshots.push_back(health::samples::sample_snapshot(
        health::RuntimeOverall::Healthy, 1000 + i));
    ASSERT_TRUE(health::save_health_history(w.context.history_path, history).ok());
  }
  // The outbox file is read from the folder that holds the update status file.
  stdfs::path outbox_path() const { return stdfs::path(w.context.update_status_path).parent_path() / "cloud-outbox.json"; }

  test_world::JobWorld w;
  BootstrapState bootstrap;
  cloud_link::CloudBridgeState bridge;
  cloud_messages::CloudRemoteJob job;
  health::RuntimeHealthSnapshot snapshot;
};

// Every object in the written text has its keys in ascending byte order.
void expect_sorted_keys(const ordered_json& node, const std::string& where) {
  if (node.is_object()) {
    std::string previous;
    bool first = true;
    for (const auto& [key, value] : node.items()) {
      EXPECT_TRUE(first || previous < key) << where << ": '" << previous << "' before '" << key << "'";
      previous = key;
      first = false;
      expect_sorted_keys(value, where + "." + key);
    }
  } else if (node.is_array()) {
    for (std::size_t i = 0; i < node.size(); ++i) expect_sorted_keys(node[i], where + "[" + std::to_string(i) + "]");
  }
}

TEST_F(SupportBundleTest, EveryObjectIsWrittenInByteOrderWithoutFinalLineFeed) {
  write_history(2);
  write_file(w.context.update_status_path,
             R"({"version":1,"checked_at_unix":5,"manifest_source":null,"status":"ok","summary":"s",)"
             R"("manifest_trust":"unsigned","signing_key_id":null,"trust_summary":null,"components":[)"
             R"({"component":"ov-daemon","current_version":"1","latest_version":"2","available":true,)"
             R"("artifact_url":null,"integrity":"sha256","notes":null}],"warnings":[],"note":null})");
  provisioner::InstallPlan plan;
  plan.gateways = {{"telegram", "telegram", true, {}}};
  const std::string text = build_text(&plan);
  ASSERT_FALSE(text.empty());
  // Two-space indentation is checked by the prefix match below, and "provisioning" as the first
  // key of bootstrapState confirms the sorting inside nested objects.
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.rfind("{\n  \"bootstrapState\": {\n    \"provisioning\": \"connected\",", 0), 0u) << text.substr(0, 80);
  const auto doc = ordered_json::parse(text);
  expect_sorted_keys(doc, "$");
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"bootstrapState", "cloudBridge", "currentHealth", "device",
                                            "generatedAtUnix", "jobId", "phase3Checkpoints", "recentHealthHistory",
                                            "runtimePlan", "schemaVersion", "updateHistory",
                                            "updateStatus"}));
  EXPECT_EQ(doc["schemaVersion"], 1);
  EXPECT_EQ(doc["generatedAtUnix"], kNow);
  EXPECT_EQ(doc["jobId"], "job-7");
  EXPECT_EQ(doc["updateStatus"]["components"][0]["component"], "ov-daemon");
  // currentHealth keeps the snapshot's own snake_case keys.
  EXPECT_EQ(doc["currentHealth"]["runtime_artifacts"]["ostrel_version"], "ostrel 1.4.2");
  // `id` is null because the fixture's bridge has no device id. `name` is the display name passed
  // to the build.
  EXPECT_EQ(doc["device"], ordered_json::parse(R"({"hostname":"kiosk","id":null,"name":"Kiosk A",)"
                                               R"("serialNumber":"SN-1","site":"On-device runtime"})"));
}

// An empty SSID still counts as present and is redacted, so presence follows whether the value is
// set, not whether it is empty. The claim code is redacted the same way. The token, credential and
// header name never appear in the text, while deviceId and lastError are kept.
TEST_F(SupportBundleTest, SsidAndClaimCodeAreReplacedAndSecretsLeftOut) {
  bootstrap.wifi.ssid = "";
  bridge.claim_code = "CLAIM-CODE-123";
  bridge.claim_token = "CLAIM-TOKEN-456";
  bridge.device_credential = "CREDENTIAL-789";
  bridge.credential_header_name = "X-Header";
  bridge.device_id = "device-1";
  bridge.last_error = "boom";
  const std::string text = build_text();
  for (const char* secret : {"CLAIM-CODE-123", "CLAIM-TOKEN-456", "CREDENTIAL-789", "X-Header"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  const auto doc = ordered_json::parse(text);
  EXPECT_EQ(doc["bootstrapState"]["wifi"],
            ordered_json::parse(R"({"country":"DE","ipAddress":"10.0.0.7","ssid":"<redacted>","ssidPresent":true})"));
  EXPECT_EQ(doc["cloudBridge"]["claimCode"], "<redacted>");
  EXPECT_EQ(doc["cloudBridge"]["claimCodePresent"], true);
  EXPECT_EQ(doc["cloudBridge"]["deviceId"], "device-1");
  EXPECT_EQ(doc["cloudBridge"]["lastError"], "boom");

  // With the values unset, ssid and claimCode come out as null and their presence flags as false.
  bootstrap.wifi.ssid.reset();
  bridge.claim_code.reset();
  const auto bare = build();
  EXPECT_TRUE(bare["bootstrapState"]["wifi"]["ssid"].is_null());
  EXPECT_EQ(bare["bootstrapState"]["wifi"]["ssidPresent"], false);
  EXPECT_TRUE(bare["cloudBridge"]["claimCode"].is_null());
  EXPECT_EQ(bare["cloudBridge"]["claimCodePresent"], false);
}

// Cases run in order on one fixture, and each `prepare` replaces or removes the history file.
// Twenty snapshots give the newest eight, from 1019 down to 1012. A missing or corrupt file gives
// an empty list rather than a failed build.
TEST_F(SupportBundleTest, RecentHistoryHoldsTheEightNewestNewestFirst) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::vector<std::uint64_t> times;
  };
  const std::vector<Case> cases = {
      {"three", [&] { write_history(3); }, {1002, 1001, 1000}},
      {"twenty", [&] { write_history(20); }, {1019, 1018, 1017, 1016, 1015, 1014, 1013, 1012}},
      {"missing", [&] { stdfs::remove(w.context.history_path); }, {}},
      {"corrupt", [&] { write_file(w.context.history_path, "{\"version\":2,"); }, {}},
  };
  for (const auto& c : cases) {
    c.prepare();
    std::vector<std::uint64_t> times;
    const auto doc = build();
    for (const auto& s : doc["recentHealthHistory"]) times.push_back(s["generated_at_unix"]);
    EXPECT_EQ(times, c.times) << c.name;
  }
}

// An update status file that cannot be parsed becomes null instead of failing the bundle.
TEST_F(SupportBundleTest, CorruptUpdateStatusIsNull) {
  write_file(w.context.update_status_path, "not json");
  EXPECT_TRUE(build()["updateStatus"].is_null());
}

// A missing or truncated history file becomes an empty history at version 1. A file saying version
// 5 still comes out as version 1, and the absent "note" comes out as null, so the entries are
// parsed and written again rather than copied.
TEST_F(SupportBundleTest, UpdateHistoryIsReadBesideTheStatusFile) {
  const auto history_path = stdfs::path(w.context.update_status_path).parent_path() / "update-history.json";
  EXPECT_EQ(build()["updateHistory"], ordered_json::parse(R"({"entries":[],"version":1})"));
  write_file(history_path, "{\"version\":1,\"entries\":[");
  EXPECT_EQ(build()["updateHistory"], ordered_json::parse(R"({"entries":[],"version":1})"));
  write_file(history_path,
             R"({"version":5,"entries":[{"recorded_at_unix":9,"action":"check-for-updates","state":"failed",)"
             R"("summary":"s","manifest_trust":"unknown","available_update_count":0,"rollback_performed":false}]})");
  const auto history = build()["updateHistory"];
  EXPECT_EQ(history["version"], 1);
  ASSERT_EQ(history["entries"].size(), 1u);
  EXPECT_EQ(history["entries"][0]["state"], "failed");
  EXPECT_TRUE(history["entries"][0]["note"].is_null());
}

// Without a plan, providerKind comes from the snapshot and checkpoints carry an explanatory note.
// With a plan, enabledGateways lists the first field of each enabled entry in plan order,
// duplicates kept, so the entries b, a (disabled) and b give ["b","b"]. With no checkpoints file
// there are 11 incomplete rows. An unreadable file gives no rows and a note.
TEST_F(SupportBundleTest, PlanAndCheckpoints) {
  snapshot.runtime_artifacts.provider_kind = "ollama";
  auto none = build();
  EXPECT_EQ(none["runtimePlan"], ordered_json::parse(R"({"enabledGateways":[],"providerKind":"ollama"})"));
  EXPECT_EQ(none["phase3Checkpoints"],
            ordered_json::parse(R"({"checkpoints":[],"note":"Install plan is not present, so Phase 3 checkpoint )"
                                R"(status is unavailable."})"));

  provisioner::InstallPlan plan;
  plan.draft_fingerprint = 99;
  plan.gateways = {{"b", "x", true, {}}, {"a", "x", false, {}}, {"b", "y", true, {}}};
  plan.llm_provider = provisioner::LlmProviderPlan{"openai", {}};
  auto with_plan = build(&plan);
  EXPECT_EQ(with_plan["runtimePlan"], ordered_json::parse(R"({"enabledGateways":["b","b"],"providerKind":"openai"})"));
  EXPECT_TRUE(with_plan["phase3Checkpoints"]["note"].is_null());
  const auto& rows = with_plan["phase3Checkpoints"]["checkpoints"];
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_EQ(rows[0]["completed"], false);
  EXPECT_TRUE(rows[0]["completed_at_unix"].is_null());

  write_file(stdfs::path(w.context.setup_root) / "phase3" / "checkpoints.json", "{");
  auto broken = build(&plan);
  EXPECT_TRUE(broken["phase3Checkpoints"]["checkpoints"].empty());
  EXPECT_EQ(broken["phase3Checkpoints"]["note"].get<std::string>().rfind("Unable to read Phase 3 checkpoints: ", 0), 0u);
}

// A missing outbox still yields all 10 summary fields. In the last case the queued times 500, 300
// and 100 give the range 100 to 500. Only the two entries whose retry time lies after kNow count
// as retrying, giving a range of kNow+1 to kNow+60. The first entry, whose value equals kNow and
// which has no error text, is left out. pendingKinds is sorted without duplicates.
TEST_F(SupportBundleTest, OutboxSummaryByState) {
  auto summary = [&] { return build()["cloudBridge"]["outbox"]; };
  auto missing = summary();
  EXPECT_EQ(missing["present"], false);
  EXPECT_EQ(missing["path"], outbox_path().string());
  EXPECT_EQ(missing["note"], "Cloud replay outbox has not been written yet.");
  EXPECT_EQ(missing["pendingEntryCount"], 0);
  EXPECT_EQ(missing.size(), 10u);

  write_file(outbox_path(), R"({"version":1,"entries":[]})");
  auto empty = summary();
  EXPECT_EQ(empty["present"], true);
  EXPECT_EQ(empty["note"], "Cloud replay outbox is empty.");
  EXPECT_TRUE(empty["oldestQueuedAtUnix"].is_null());

  write_file(outbox_path(), "{\"version\":");
  auto broken = summary();
  EXPECT_EQ(broken["present"], true);
  EXPECT_EQ(broken["note"].get<std::string>().rfind("Unable to read cloud replay outbox: JSON error: ", 0), 0u);

  cloud_link::CloudOutbox outbox;
  auto telemetry = [](const char* device, std::uint64_t at) {
    cloud_link::CloudOutboxEntry::Telemetry t;
    t.device_id = device;
    t.queued_at_unix = at;
    return cloud_link::CloudOutboxEntry{t};
  };
  cloud_link::CloudOutboxEntry::JobStatus status;
  status.device_id = "d1";
  status.job_id = "j";
  status.queued_at_unix = 300;
  outbox.entries = {telemetry("d1", 500), cloud_link::CloudOutboxEntry{status}, telemetry("d2", 100)};
  // Retry records are keyed by each entry's key, so they stay matched to their entries when saved.
  outbox.retry[cloud_link::cloud_outbox_entry_key(outbox.entries[0])] = {1, kNow, kNow - 30, std::nullopt};
  outbox.retry[cloud_link::cloud_outbox_entry_key(outbox.entries[1])] = {2, kNow + 60, kNow, "e"};
  outbox.retry[cloud_link::cloud_outbox_entry_key(outbox.entries[2])] = {3, kNow + 1, kNow, "e"};
  ASSERT_TRUE(cloud_link::save_cloud_outbox(outbox_path(), outbox).ok());
  EXPECT_EQ(summary(), ordered_json::parse(
                           R"({"newestQueuedAtUnix":500,"newestRetryNotBeforeUnix":)" + std::to_string(kNow + 60) +
                           R"(,"note":null,"oldestQueuedAtUnix":100,"oldestRetryNotBeforeUnix":)" +
                           std::to_string(kNow + 1) + R"(,"path":")" + outbox_path().string() +
                           R"(","pendingEntryCount":3,"pendingKinds":["job-status","telemetry"],"present":true,)"
                           R"("retryingEntryCount":2})"));
}

// Names are trimmed and lower-cased, and each remaining character other than an ASCII letter or
// digit becomes "-": "Café 9" gives "caf--9". Leading dashes go, so "Ångstrom" (whose lower-case
// form is not ASCII) gives "ngstrom". A name with no ASCII letter or digit left falls back to
// "ostrel-agent".
TEST(SupportBundleFileNameTest, SlugTable) {
  struct Case {
    std::string name, slug;
  };
  const std::vector<Case> cases = {
      {"  My Device #1  ", "my-device--1"},
      {"Kiosk", "kiosk"},
      {"---", "ostrel-agent"},
      {"   ", "ostrel-agent"},
      {"Ωμέγα", "ostrel-agent"},
      {"Café 9", "caf--9"},
      {"\xC4\xB0stanbul", "i-stanbul"},     // U+0130 lower-cases to "i" and a combining dot
      {"\xE2\x84\xAAiosk", "kiosk"},        // KELVIN SIGN lower-cases to "k"
      {"\xE2\x84\xABngstrom", "ngstrom"},   // ANGSTROM SIGN lower-cases to a non-ASCII letter
      {"\xE2\x80\x83Pi\xE2\x80\x83", "pi"},  // EM SPACE trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(support_bundle_slug(c.name), c.slug) << c.name;
  // Only the slug prefix and the ".json" ending are checked; the text between them is not
  // compared.
  const std::string name = build_support_bundle_file_name(" Lab Box ");
  EXPECT_EQ(name.rfind("lab-box-support-bundle-", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 5), ".json");
}

}  // namespace
}  // namespace ov::jobs

/*
 * Runs whole sync cycles through sync_cloud_bridge_blocking against a loopback FakeCloud. The
 * Device fixture holds a temp directory, the config, file paths, stubbed telemetry probes and a
 * health snapshot. Each test runs cycles in sequence and checks the recorded requests, the
 * persisted bridge state and the outbox file. The order of cycles matters: the first registers and
 * stores a claim token, the second exchanges the token for a device credential and uploads
 * telemetry, and later cycles reuse that credential, queueing failed uploads in the outbox for
 * replay. Other tests cover skipping without bootstrap state or before setup completes, corrupt
 * outbox files and failed registration.
 */
#include "daemon/cloud_link/sync.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>

#include "common/fs.hpp"
#include "daemon/cloud_link/bridge_state.hpp"
#include "daemon/cloud_link/outbox.hpp"
#include "daemon/cloud_link/outbox_replay.hpp"
#include "support/cloud_fixture.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_ostrel.hpp"
#include "support/temp_dir.hpp"

namespace ov::cloud_link {
namespace {

// Missing parent directories are created first. Binary mode writes the text byte for byte,
// replacing any existing file.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// serial and mac are raw JSON fragments, so callers pass either a quoted string or null. For
// example, "null" produces "serial_number":null.
std::string bootstrap_json(bool setup_complete, const std::string& serial = "\"SN-42\"",
                           const std::string& mac = "\"aa:bb:cc:dd:ee:ff\"") {
  return std::string("{\"version\":1,\"device\":{\"hostname\":\"ostrel-box\",\"hardware_model\":\"pi5\",") +
         "\"serial_number\":" + serial + ",\"primary_mac\":" + mac +
         ",\"supported\":true},\"provisioning\":\"connected\",\"wifi\":{\"ssid\":null,\"hidden\":false,"
         "\"country\":null,\"ip_address\":\"192.168.4.9\",\"last_error\":null},\"setup_complete\":" +
         (setup_complete ? "true" : "false") + ",\"created_at_unix\":1,\"updated_at_unix\":2}";
}

// A device in a temp directory talking to the loopback fake cloud.
struct Device {
  ov::test::TempDir dir;
  ov::test::FakeCloud cloud;
  CloudSyncConfig config;
  SyncPaths paths;
  TelemetryProbes probes;
  health::RuntimeHealthSnapshot snapshot;

  // The bridge state and outbox live under runtime/ in the temp directory, so each test starts
  // with neither file present.
  Device() {
    config.api_base_url = cloud.base_url();
    config.prototype_access_key = "test-access-key";
    config.bridge_state_path = (dir.path() / "runtime/cloud-bridge-state.json").string();
    config.outbox_path = (dir.path() / "runtime/cloud-outbox.json").string();
    config.request_timeout = std::chrono::seconds(5);
    paths = SyncPaths{dir.path() / "bootstrap-state.json", dir.path() / "setup",
                      dir.path() / "runtime/update-status.json", (dir.path() / "bin/ostrel").string()};
    // The bootstrap state marks setup as complete, so a cycle runs unless a test changes this
    // file.
    write_text(paths.bootstrap_state, bootstrap_json(true));

    // The probes read files under this sysroot instead of the real /sys and /proc. 48300
    // millidegrees is reported as 48. An uptime of 3700.12 s is 1 h 1 min 40 s, shown as "1h 1m".
    probes.root = dir.path() / "sysroot";
    write_text(probes.root / "sys/class/thermal/thermal_zone0/temp", "48300\n");
    write_text(probes.root / "proc/uptime", "3700.12 100.00\n");
    // The gpioinfo program does not exist, so the telemetry carries no gpioPins.
    probes.gpioinfo_program = (dir.path() / "no-such-gpioinfo").string();
    // With 4 processors and a 1-minute load of 1.0, the reported CPU is 1.0 / 4 = 25%.
    probes.available_processors = [] { return std::uint64_t{4}; };
    // The single IPv4 address on eth0 appears both in networkAddresses at registration and as
    // localAddress in telemetry.
    probes.inventory.list_interfaces = [] {
      InterfaceAddress eth;
      eth.name = "eth0";
      eth.family = InterfaceAddress::Family::Ipv4;
      ::inet_pton(AF_INET, "192.168.1.20", eth.bytes.data());
      return std::optional(std::vector<InterfaceAddress>{eth});
    };
    probes.inventory.kernel_source_address = [] { return std::optional<InterfaceAddress>(); };

    // A Degraded overall state is reported to the cloud as "warning".
    snapshot.overall = health::RuntimeOverall::Degraded;
    snapshot.resources.load_average_1m = 1.0;
    snapshot.network.default_route_interface = "eth0";
  }

  // There are three results: an error, an empty optional when the cycle is skipped, or an outcome.
  DResult<std::optional<CloudSyncOutcome>> sync() { return sync_cloud_bridge_blocking(config, paths, snapshot, probes); }

  // These helpers assume the file exists and loads.
  CloudBridgeState bridge() { return load_cloud_bridge_state(config.bridge_state_path).value(); }
  CloudOutbox outbox() { return load_cloud_outbox(config.outbox_path).value(); }
  std::string telemetry_path() { return cloud.device_path("/telemetry"); }
};

// Each request is rendered as "kind target" so a whole cycle can be compared as one list.
std::vector<std::string> kinds(const std::vector<ov::test::RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.kind + " " + r.target);
  return out;
}

TEST(SyncTest, FirstCycleRegistersSecondExchangesAndUploads) {
  Device d;
  // The counts set here only show up once telemetry is uploaded, as the 3 and 1 in the second
  // outcome.
  d.cloud.set_queued_counts(3, 1);

  auto first = d.sync();
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(first->has_value());
  // The first cycle only registers: it obtains a claim token but no credential, and the final flag
  // is false.
  EXPECT_EQ(**first, (CloudSyncOutcome{"device-1", "warning", 0, 0, 0, false}));
  auto after_first = d.bridge();
  EXPECT_EQ(after_first.device_id, "device-1");
  EXPECT_EQ(after_first.claim_token, "claim-token-1");
  EXPECT_TRUE(after_first.last_registration_attempt_unix.has_value());
  EXPECT_TRUE(after_first.registered_at_unix.has_value());
  EXPECT_FALSE(after_first.device_credential.has_value());
  ASSERT_EQ(d.cloud.requests().size(), 1u);
  const std::string registration = d.cloud.requests()[0].body;
  EXPECT_NE(registration.find("\"serialNumber\":\"SN-42\",\"deviceName\":\"ostrel-box\",\"site\":\"On-device runtime\""),
            std::string::npos)
      << registration;
  EXPECT_NE(registration.find("\"networkAddresses\":[{\"interfaceName\":\"eth0\",\"kind\":\"ethernet\","
                              "\"address\":\"192.168.1.20\"}]"),
            std::string::npos);

  // The second cycle exchanges the claim token for a credential and then sends signed telemetry,
  // making three requests in total.
  auto second = d.sync();
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(**second, (CloudSyncOutcome{"device-1", "warning", 3, 1, 0, true}));
  EXPECT_EQ(kinds(d.cloud.requests()),
            (std::vector<std::string>{"register /api/v1/devices/register", "exchange " + d.cloud.exchange_path(),
                                      "signed " + d.telemetry_path()}));
  for (const auto& r : d.cloud.requests()) EXPECT_EQ(r.rejection, "") << r.target;
  const std::string body = d.cloud.requests()[2].body;
  // rfind at position 0 checks that the body starts with this prefix, which fixes both the field
  // order and the values traced in the fixture.
  EXPECT_EQ(body.rfind("{\"cpuPercent\":25,\"memoryPercent\":0,\"diskPercent\":0,\"temperatureCelsius\":48,"
                       "\"health\":\"warning\",\"deviceName\":\"ostrel-box\",\"firmwareVersion\":\"0.1.0\","
                       "\"ostrelVersion\":\"unknown\",\"uptime\":\"1h 1m\",\"gatewayCount\":0,\"activeAlerts\":1,"
                       "\"localAddress\":\"192.168.1.20\",\"yeltDataRoot\":\".yelt_me_data\"",
                       0),
            0u)
      << body;
  // Optional sections are left out entirely when their source is missing, rather than sent as
  // null.
  EXPECT_EQ(body.find("gpioPins"), std::string::npos);
  EXPECT_EQ(body.find("latestUpdate"), std::string::npos);
  EXPECT_EQ(body.find("providerSyncState"), std::string::npos);
  auto state = d.bridge();
  EXPECT_EQ(state.device_credential, "device-credential-1");
  EXPECT_EQ(state.claim_state, "claimed");
  EXPECT_TRUE(state.last_telemetry_accepted_unix.has_value());
  // When the upload is accepted, the outbox file is never created.
  EXPECT_FALSE(std::filesystem::exists(d.config.outbox_path));
}

TEST(SyncTest, TelemetryCarriesTheEffectiveProviderStateWithoutSecretValues) {
  Device d;
  ov::test::FakeOstrel ostrel(d.dir.path());
  d.paths.ostrel_cli = ostrel.program();
  const auto runtime = d.dir.path() / "elsewhere";
  // The runtime config and env file live outside the temp runtime folder. The fake CLI points the
  // sync at them through "config path" and "config env-path".
  write_text(runtime / "config.yaml", "model:\n  provider: custom:yelt-openai\n  default: gpt-4o\n  base_url: " +
                                          d.cloud.base_url() + "/v1\n");
  write_text(runtime / ".env", "YELT_OPENAI_API_KEY=\"sk-runtime-value\"\n");
  ostrel.on("config path", "echo " + (runtime / "config.yaml").string() + "; exit 0");
  ostrel.on("config env-path", "echo " + (runtime / ".env").string() + "; exit 0");
  write_text(d.dir.path() / "runtime/provider-config-state.json",
             R"({"providers":[{"kind":"google","settings":{"base_url":")" + d.cloud.base_url() +
                 R"(/g"},"secrets":{"api_key":"g-secret-value"},"defaultModel":"gem"}],"lastAppliedAtUnix":0})");
  // The fake cloud also serves both model-catalog endpoints, so the catalogs are fetched over
  // loopback.
  d.cloud.set_reply("/v1/models", {200, R"({"data":[{"id":"gpt-4o"}]})"});
  d.cloud.set_reply("/g/models", {200, R"({"models":[{"name":"models/gem"}]})"});

  ASSERT_TRUE(d.sync());
  ASSERT_TRUE(d.sync());
  // The first cycle fetches both catalogs; within the hour the second fetches neither.
  EXPECT_EQ(d.cloud.count("/v1/models"), 1u);
  EXPECT_EQ(d.cloud.count("/g/models"), 1u);
  auto uploads = d.cloud.requests_to(d.telemetry_path());
  ASSERT_EQ(uploads.size(), 1u);
  const std::string body = uploads[0].body;
  const std::string base = d.cloud.base_url();
  EXPECT_NE(body.find(R"("providerSyncState":{"providers":[{"kind":"google","settings":{"base_url":")" + base +
                      R"(/g"},"secretFields":["api_key"],"defaultModel":"gem"},{"kind":"open-ai","settings":)"
                      R"({"base_url":")" + base + R"(/v1"},"secretFields":[],"defaultModel":"gpt-4o"}],)"
                      R"("selectedProvider":"open-ai","selectedModel":"gpt-4o",)"
                      R"("lastAppliedAtIso":"1970-01-01T00:00:00Z"})"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("providerCatalogs":[{"kind":"google","endpointLabel":")" + base +
                      R"(/g","apiKeyState":"saved","modelsRefreshedAtIso":")"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("models":["gpt-4o"]}])"), std::string::npos) << body;
  // Secret values never reach the upload; only their field names are listed under secretFields.
  EXPECT_EQ(body.find("g-secret-value"), std::string::npos);
  EXPECT_EQ(body.find("sk-runtime-value"), std::string::npos);
}

TEST(SyncTest, FailedUploadIsQueuedAndReplayedFirstOnceDue) {
  Device d;
  ASSERT_TRUE(d.sync());
  ASSERT_TRUE(d.sync());
  // Only the next telemetry upload fails, with a 500 and the body "cloud is down".
  d.cloud.fail(d.telemetry_path(), 500, 1, "cloud is down");

  auto failed = d.sync();
  ASSERT_TRUE(failed) << failed.error().display();
  // The failed upload does not fail the cycle. It is counted as one pending outbox entry, and its
  // retry record is keyed by kind and device id.
  EXPECT_EQ(**failed, (CloudSyncOutcome{"device-1", "warning", 0, 0, 1, true}));
  auto outbox = d.outbox();
  ASSERT_EQ(outbox.entries.size(), 1u);
  EXPECT_EQ(outbox.entries[0].kind(), "telemetry");
  EXPECT_EQ(outbox.retry.at("telemetry:device-1").attempts, 1u);
  auto state = d.bridge();
  ASSERT_TRUE(state.last_error.has_value());
  EXPECT_NE(state.last_error->find("returned HTTP 500: cloud is down"), std::string::npos);

  // Time passes: the entry becomes due, so the next cycle sends it before its own upload.
  outbox.retry["telemetry:device-1"].next_attempt_unix = 0;
  ASSERT_TRUE(save_cloud_outbox(d.config.outbox_path, outbox));
  d.cloud.clear_log();
  auto recovered = d.sync();
  ASSERT_TRUE(recovered) << recovered.error().display();
  EXPECT_EQ((*recovered)->pending_outbox_entries, 0u);
  // Two uploads mean the replayed entry went first and the fresh telemetry went after it.
  EXPECT_EQ(d.cloud.count(d.telemetry_path()), 2u);
  EXPECT_TRUE(d.outbox().entries.empty());
  EXPECT_FALSE(d.bridge().last_error.has_value());
}

// After a 503 the entry is queued but not yet due. The next accepted upload drops it instead of
// replaying it.
TEST(SyncTest, AcceptedUploadClearsQueuedTelemetryThatIsNotDueYet) {
  Device d;
  ASSERT_TRUE(d.sync());
  ASSERT_TRUE(d.sync());
  d.cloud.fail(d.telemetry_path(), 503);
  ASSERT_TRUE(d.sync());
  d.cloud.clear_log();
  auto next = d.sync();
  ASSERT_TRUE(next);
  EXPECT_EQ(d.cloud.count(d.telemetry_path()), 1u);  // waiting entry not replayed
  EXPECT_EQ((*next)->pending_outbox_entries, 0u);
  EXPECT_TRUE(d.outbox().entries.empty());
}

TEST(SyncTest, CorruptOutboxIsMovedAsideAndTheCycleGoesOn) {
  Device d;
  ASSERT_TRUE(d.sync());
  ASSERT_TRUE(d.sync());
  // The outbox file is cut off in the middle of the JSON.
  write_text(d.config.outbox_path, "{\"version\":1,\"entries\":[{\"kind\":\"telem");
  auto cycle = d.sync();
  ASSERT_TRUE(cycle) << cycle.error().display();
  EXPECT_TRUE((*cycle)->used_device_credential);
  // The count of two includes the upload from the second setup cycle, since the log is not cleared
  // here.
  EXPECT_EQ(d.cloud.count(d.telemetry_path()), 2u);
  bool moved = false;
  for (const auto& e : std::filesystem::directory_iterator(d.dir.path() / "runtime")) {
    moved |= e.path().filename().string().rfind("cloud-outbox.json.corrupt-", 0) == 0;
  }
  EXPECT_TRUE(moved);
}

TEST(SyncTest, ReplayErrorSurvivesAnAcceptedUploadWhileEntriesRemain) {
  Device d;
  ASSERT_TRUE(d.sync());
  ASSERT_TRUE(d.sync());
  // A queued job-status report for job j1. Its replay target is made to fail while telemetry still
  // succeeds.
  CloudOutboxEntry::JobStatus job;
  job.device_id = "device-1";
  job.job_id = "j1";
  job.request.state = "failed";
  job.request.summary = "unit missing";
  CloudOutbox queued;
  queued.entries.push_back(CloudOutboxEntry{job});
  ASSERT_TRUE(save_cloud_outbox(d.config.outbox_path, queued));
  d.cloud.fail(d.cloud.device_path("/jobs/j1/device-status"), 500, 1, "jobs are down");

  auto cycle = d.sync();
  ASSERT_TRUE(cycle) << cycle.error().display();
  EXPECT_EQ((*cycle)->pending_outbox_entries, 1u);
  EXPECT_TRUE((*cycle)->used_device_credential);
  auto state = d.bridge();
  ASSERT_TRUE(state.last_error.has_value());
  // The replay error wins over the accepted telemetry because an entry is still pending. It names
  // the 30-second retry delay.
  EXPECT_EQ(state.last_error->rfind("cloud outbox replay failed; retrying in 30s: cloud request to ", 0), 0u)
      << *state.last_error;
  EXPECT_NE(state.last_error->find("returned HTTP 500: jobs are down"), std::string::npos);
  EXPECT_TRUE(state.last_telemetry_accepted_unix.has_value());
}

TEST(SyncTest, ExchangeWithoutCredentialReturnsEarlyAndCountsTheOutbox) {
  Device d;
  // The bridge state is already registered but has no credential. It also carries an old error, so
  // the test can show that the error gets cleared.
  CloudBridgeState registered = ov::test::registered_bridge_state(d.cloud, std::nullopt);
  registered.last_error = "an earlier failure";
  ASSERT_TRUE(save_cloud_bridge_state(d.config.bridge_state_path, registered));
  d.cloud.set_claim_token("a-token-this-device-does-not-hold");  // the exchange is refused
  write_text(d.config.outbox_path, "{\"version\":1,\"entries\":[{\"kind\":\"telem");

  auto cycle = d.sync();
  ASSERT_TRUE(cycle) << cycle.error().display();
  // The refused exchange ends the cycle before any upload. The corrupt outbox is still moved aside
  // and counted as zero entries.
  EXPECT_EQ(**cycle, (CloudSyncOutcome{"device-1", "warning", 0, 0, 0, false}));
  EXPECT_EQ(d.cloud.count(d.telemetry_path()), 0u);
  auto state = d.bridge();
  EXPECT_FALSE(state.last_error.has_value());
  EXPECT_FALSE(state.device_credential.has_value());
  bool moved = false;
  for (const auto& e : std::filesystem::directory_iterator(d.dir.path() / "runtime")) {
    moved |= e.path().filename().string().rfind("cloud-outbox.json.corrupt-", 0) == 0;
  }
  EXPECT_TRUE(moved);
}

// A missing file and incomplete setup both skip the cycle without error. A malformed file is
// reported as a device state error.
TEST(SyncTest, SkippedWithoutBootstrapStateOrBeforeSetupCompletes) {
  Device d;
  std::filesystem::remove(d.paths.bootstrap_state);
  auto none = d.sync();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  write_text(d.paths.bootstrap_state, bootstrap_json(false));
  auto incomplete = d.sync();
  ASSERT_TRUE(incomplete);
  EXPECT_FALSE(incomplete->has_value());
  EXPECT_TRUE(d.cloud.requests().empty());
  // The skipped cycle sends no requests and writes no bridge state.
  EXPECT_FALSE(std::filesystem::exists(d.config.bridge_state_path));

  write_text(d.paths.bootstrap_state, "{\"version\":1");
  auto unreadable = d.sync();
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().display().find("device state error"), std::string::npos);
}

TEST(SyncTest, RegistrationNeedsSerialOrMac) {
  Device d;
  write_text(d.paths.bootstrap_state, bootstrap_json(true, "null", "\"  aa:bb:cc:dd:ee:0f \""));
  ASSERT_TRUE(d.sync());
  // With no serial, the MAC is trimmed, stripped of colons and uppercased: "  aa:bb:cc:dd:ee:0f "
  // becomes "MAC-AABBCCDDEE0F".
  EXPECT_NE(d.cloud.requests()[0].body.find("\"serialNumber\":\"MAC-AABBCCDDEE0F\""), std::string::npos);

  // Blank texts count as missing: no device registers as a bare "MAC-".
  for (auto [serial, mac] : std::vector<std::pair<std::string, std::string>>{
           {"\"\"", "null"}, {"\"  \"", "\"\""}, {"null", "\" \\t \""}}) {
    write_text(d.paths.bootstrap_state, bootstrap_json(true, serial, mac));
    auto cycle = d.sync();
    ASSERT_FALSE(cycle) << serial << " " << mac;
    // Blank fields fail the cycle even after an earlier registration, and no further register
    // request is sent.
    EXPECT_EQ(cycle.error().display(), "cloud registration requires a serial number or primary MAC in bootstrap state");
  }
  EXPECT_EQ(d.cloud.count("/api/v1/devices/register"), 1u);
}

TEST(SyncTest, RejectedRegistrationLeavesNoBridgeState) {
  Device d;
  // The cloud rejects registration under the wrong access key with 401, and no bridge state file
  // is written.
  d.config.prototype_access_key = "wrong-key";
  auto cycle = d.sync();
  ASSERT_FALSE(cycle);
  EXPECT_NE(cycle.error().display().find("returned HTTP 401"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(d.config.bridge_state_path));
}

TEST(SyncTest, WithoutCloudPartNothingRuns) {
  // A default config has no cloud settings, so the cycle reports it was skipped, even though the
  // state path points nowhere.
  RuntimeDaemonConfig config;
  config.state_path = "/nonexistent/bootstrap-state.json";
  auto r = sync_cloud_bridge(config, health::RuntimeHealthSnapshot{});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

}  // namespace
}  // namespace ov::cloud_link

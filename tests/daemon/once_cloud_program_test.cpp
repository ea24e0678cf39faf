// The built program in one-pass mode against the loopback fake cloud, every state path in a
// temp directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "daemon/core/process.hpp"
#include "daemon/updates/manifest.hpp"
#include "daemon/updates/status.hpp"
#include "support/cloud_fixture.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_systemctl.hpp"
#include "support/temp_dir.hpp"

namespace ov {
namespace {

// Each OnceRun owns a fresh temp directory, a loopback fake cloud and a fake systemctl rooted in
// that directory, so every daemon run in a test shares the same state files and cloud log. The
// constructor writes the bootstrap state file that the run's --state-path points at.
struct OnceRun {
  ov::test::TempDir dir;
  ov::test::FakeCloud cloud;
  // Built from dir.path(), which is sound only because dir is declared above systemctl: members
  // are constructed in declaration order.
  ov::test::FakeSystemctl systemctl{dir.path()};

  OnceRun() {
    ov::test::write_completed_bootstrap_state(dir.path() / "bootstrap-state.json");
  }

  std::string path(const char* name) const { return (dir.path() / name).string(); }

  // Runs the built daemon once and waits for it, for at most 60 seconds. Each state and output
  // path is under the temp directory, so repeated calls in one test carry the bridge state and
  // outbox from one pass to the next. A failure to launch is recorded as a test failure with the
  // error's text.
  ProcessOutput once() {
    ProcessRequest request;
    request.program = OV_DAEMON_BINARY;
    request.args = {"--once",
                    "--cloud-api-base-url", cloud.base_url(),
                    "--cloud-prototype-access-key", "test-access-key",
                    "--cloud-state-path", path("runtime/cloud-bridge-state.json"),
                    "--cloud-outbox-path", path("runtime/cloud-outbox.json"),
                    "--state-path", path("bootstrap-state.json"),
                    "--setup-root", path("setup"),
                    "--history-path", path("runtime/health-history.json"),
                    "--update-status-path", path("runtime/update-status.json"),
                    "--systemctl-bin", systemctl.program()};
    // Clears these variables for the child process so values in the test runner's own environment
    // cannot replace or add to the command-line settings above.
    for (const char* name : {"YELT_CLOUD_API_BASE_URL", "YELT_CLOUD_API_PROTOTYPE_ACCESS_KEY",
                             "YELT_OSTREL_CLOUD_STATE_PATH", "YELT_OSTREL_CLOUD_OUTBOX_PATH",
                             "YELT_OSTREL_HEALTH_HISTORY_PATH", "YELT_OSTREL_UPDATE_STATUS_PATH",
                             "YELT_OSTREL_NETWORK_PROBE_TARGET"}) {
      request.env_changes.push_back({name, std::nullopt});
    }
    // The summary lines the tests search stdout for are checked with the daemon log level set to
    // info.
    request.env_changes.push_back({"OV_DAEMON_LOG", "info"});
    request.timeout = std::chrono::seconds(60);
    auto out = run_process(request);
    EXPECT_TRUE(out) << out.error().display();
    return out.value();
  }
};

// Returns the text from the sync summary marker up to its newline, or "" when the marker is
// absent. If no newline follows, find gives npos, and npos - at is so large that substr takes the
// rest of the output.
std::string sync_line(const std::string& out) {
  auto at = out.find("synced one daemon runtime snapshot to yelt Cloud");
  if (at == std::string::npos) return "";
  return out.substr(at, out.find('\n', at) - at);
}

// Three passes against one fake cloud. The first registers and makes one request. The second
// exchanges for a device credential, uploads telemetry and tries to claim a job, making four
// requests in all. The third has telemetry answered 500, so the entry goes into the outbox on disk
// and the run still exits 0.
TEST(OnceCloudProgramTest, RegistersThenExchangesAndUploadsThenQueuesAFailedUpload) {
  OnceRun run;
  // The counts are set before the first pass, yet only the second pass reports 2 and 1; the first
  // pass, which only registers, reports 0 for both.
  run.cloud.set_queued_counts(2, 1);

  auto first = run.once();
  ASSERT_EQ(first.status.code, 0) << first.stderr_bytes << first.stdout_bytes;
  // The verdict depends on this machine; the rest of the summary does not.
  const std::string line = sync_line(first.stdout_bytes);
  // rfind(text, 0) == 0 is a starts-with test; latest_health is left open because its verdict
  // depends on the host.
  EXPECT_EQ(line.rfind("synced one daemon runtime snapshot to yelt Cloud device_id=device-1 latest_health=", 0), 0u)
      << first.stdout_bytes;
  EXPECT_NE(line.find(" queued_job_count=0 queued_turn_count=0 pending_outbox_entries=0 used_device_credential=false"),
            std::string::npos);
  // Registration is the only request the first pass makes.
  ASSERT_EQ(run.cloud.requests().size(), 1u);
  EXPECT_EQ(run.cloud.requests()[0].kind, "register");

  auto second = run.once();
  ASSERT_EQ(second.status.code, 0) << second.stderr_bytes;
  EXPECT_NE(sync_line(second.stdout_bytes).find("queued_job_count=2 queued_turn_count=1 pending_outbox_entries=0 "
                                                "used_device_credential=true"),
            std::string::npos)
      << second.stdout_bytes;
  EXPECT_NE(second.stdout_bytes.find("recorded one runtime health snapshot overall="), std::string::npos);
  // The sync reported queued jobs, so the pass claims one (the cloud has none to hand out).
  ASSERT_EQ(run.cloud.requests().size(), 4u);
  // Indexes 1 to 3 are the second pass's exchange, telemetry upload and job claim, in that order;
  // a 204 on the claim means no job was handed out.
  EXPECT_EQ(run.cloud.requests()[1].kind, "exchange");
  EXPECT_EQ(run.cloud.requests()[2].target, run.cloud.device_path("/telemetry"));
  EXPECT_EQ(run.cloud.requests()[2].rejection, "");
  EXPECT_EQ(run.cloud.requests()[3].target, run.cloud.device_path("/jobs/claim-next"));
  EXPECT_EQ(run.cloud.requests()[3].status, 204);

  // Only telemetry fails, so the exchange is not repeated; the summary shows the entry as pending
  // with attempts=1 and backoff_seconds=30.
  run.cloud.fail(run.cloud.device_path("/telemetry"), 500);
  auto third = run.once();
  ASSERT_EQ(third.status.code, 0) << third.stderr_bytes;
  EXPECT_NE(third.stdout_bytes.find("Queued cloud outbox entry for retry outbox_entry_kind=telemetry "
                                    "pending_entries=1 attempts=1 backoff_seconds=30"),
            std::string::npos)
      << third.stdout_bytes;
  EXPECT_NE(sync_line(third.stdout_bytes).find("pending_outbox_entries=1 used_device_credential=true"),
            std::string::npos);
  // The outbox file on disk holds the queued telemetry entry after the process has exited.
  auto outbox = fs::read_file(run.path("runtime/cloud-outbox.json"));
  ASSERT_TRUE(outbox);
  EXPECT_NE(outbox->find("\"kind\": \"telemetry\""), std::string::npos);
}

// The first pass registers. The second pass claims the queued job-9, restarts nginx through the
// fake systemctl and reports success once on the job's device-status path.
TEST(OnceCloudProgramTest, AQueuedJobRunsEndToEnd) {
  OnceRun run;
  ASSERT_EQ(run.once().status.code, 0);  // registers
  run.cloud.set_queued_counts(1, 0);
  run.cloud.queue_reply(run.cloud.device_path("/jobs/claim-next"),
                        {200, R"({"id":"job-9","deviceId":"device-1","actionKind":"restart-nginx","state":"queued",)"
                              R"("progressPercent":0,"createdAtIso":"","updatedAtIso":"","summary":"","payload":null})"});
  // Drops calls made during the first pass so the check below sees only what the job run did.
  run.systemctl.clear_calls();
  auto out = run.once();
  ASSERT_EQ(out.status.code, 0) << out.stderr_bytes;
  EXPECT_NE(out.stdout_bytes.find("processed one queued yelt Cloud remote job job_id=job-9 action_kind=restart-nginx "
                                  "state=succeeded uploaded_support_bundle=false queued_for_retry=false"),
            std::string::npos)
      << out.stdout_bytes;
  // Exactly one status report is posted for the job, and its body carries the final succeeded
  // state at 100 percent.
  const auto reports = run.cloud.requests_to(run.cloud.device_path("/jobs/job-9/device-status"));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].body, R"({"state":"succeeded","progressPercent":100,"summary":"Nginx restarted on ostrel-box."})");
  const auto calls = run.systemctl.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "restart nginx.service"), calls.end());
}

// The fake cloud expects a different access key, so registration is refused. The process exits 1,
// stderr starts with the sync context, and no bridge state file is written.
TEST(OnceCloudProgramTest, RejectedRegistrationFailsTheRunUnderItsContext) {
  OnceRun run;
  run.cloud.set_access_key("another-key");
  auto out = run.once();
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(out.stderr_bytes.rfind("Error: failed to sync daemon runtime state to yelt Cloud", 0), 0u)
      << out.stderr_bytes;
  EXPECT_FALSE(std::filesystem::exists(run.path("runtime/cloud-bridge-state.json")));
}

// An update status is built and saved before any daemon pass, from a two-component manifest with
// no trust key, to the same path the daemon reads. After registration and a second pass, the one
// telemetry upload carries that status under latestUpdate.
TEST(OnceCloudProgramTest, TheSavedUpdateStatusTravelsInTheTelemetry) {
  OnceRun run;
  std::ofstream(run.path("manifest.json"))
      << "{\"components\":[{\"component\":\"setup-ui\",\"latestVersion\":\"2.0.0\",\"sha256\":\"ab\"},"
         "{\"component\":\"ov-ble\",\"latestVersion\":\"1.0.0\"}]}";
  // A nullopt trust key is why the telemetry reports manifestTrust "unsigned" with one warning.
  auto loaded = updates::load_update_manifest(run.path("manifest.json"), std::nullopt, std::chrono::seconds(1));
  ASSERT_TRUE(loaded) << loaded.error().message;
  updates::UpdateInstallPaths paths;
  paths.setup_ui_root = run.dir.path() / "setup-ui";
  std::filesystem::create_directories(paths.setup_ui_root);
  paths.ble_binary = run.dir.path() / "missing-ble";
  // All four binary paths name the same missing file, so ov-ble has nothing installed and is
  // reported as not available. That leaves setup-ui as the only available update.
  paths.daemon_binary = paths.local_api_binary = paths.local_discovery_helper = paths.ble_binary;
  // The checked-at value passed here is the one expected back unchanged as checkedAtUnix in the
  // telemetry.
  auto status = updates::build_update_status(run.path("manifest.json"), 1765550000, loaded->manifest.components,
                                             loaded->trust, {}, paths, std::chrono::seconds(1));
  ASSERT_TRUE(updates::save_update_status(run.path("runtime/update-status.json"), status));

  ASSERT_EQ(run.once().status.code, 0);  // registers
  ASSERT_EQ(run.once().status.code, 0);  // exchanges and uploads
  auto telemetry = run.cloud.requests_to(run.cloud.device_path("/telemetry"));
  ASSERT_EQ(telemetry.size(), 1u);
  auto update = nlohmann::json::parse(telemetry[0].body).at("latestUpdate");
  EXPECT_EQ(update.at("checkedAtUnix"), 1765550000);
  EXPECT_EQ(update.at("status"), "update-available");
  EXPECT_EQ(update.at("availableUpdateCount"), 1);
  EXPECT_EQ(update.at("manifestTrust"), "unsigned");
  EXPECT_EQ(update.at("summary"),
            "Unsigned update manifest was loaded because no trust key is configured. "
            "1 component update is available from the current update manifest.");
  ASSERT_EQ(update.at("components").size(), 2u);
  EXPECT_EQ(update.at("components")[0].at("component"), "setup-ui");
  EXPECT_EQ(update.at("components")[0].at("integrity"), "sha256+artifact-provenance");
  EXPECT_EQ(update.at("components")[1].at("available"), false);
  EXPECT_EQ(update.at("warnings").size(), 1u);
}

}  // namespace
}  // namespace ov

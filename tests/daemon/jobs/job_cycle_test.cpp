// The job cycle against the loopback fake cloud with real fake programs.
#include "daemon/jobs/job_cycle.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "daemon/cloud_link/outbox.hpp"
#include "daemon/jobs/support_bundle.hpp"
#include "job_world.hpp"

namespace ov::jobs {
namespace {

using test_world::JobWorld;

// The outcome is returned when the cycle succeeds; on error the failure is recorded with its
// display text and nullopt is returned, so the test goes on.
std::optional<CloudJobOutcome> run_ok(const JobWorld& w) {
  auto r = process_cloud_job_once_blocking(w.context);
  EXPECT_TRUE(r.ok()) << (r ? "" : r.error().display());
  return r ? *r : std::nullopt;
}

// This parses the body of the last request sent to the status path, or returns JSON null when none
// was sent.
nlohmann::json last_report(const JobWorld& w) {
  auto reports = w.cloud.requests_to(w.status_path());
  EXPECT_FALSE(reports.empty());
  return reports.empty() ? nlohmann::json() : nlohmann::json::parse(reports.back().body);
}

// value() requires the outbox file to exist and load.
cloud_link::CloudOutbox outbox(const JobWorld& w) {
  return cloud_link::load_cloud_outbox(w.context.cloud.outbox_path).value();
}

// With nothing queued the cycle makes exactly one claim request and keeps the earlier last_error;
// once the state is rewritten with bootstrap_json(false), it sends no request at all.
TEST(JobCycleTest, NothingQueuedOrSetupUnfinishedRunsNoJob) {
  JobWorld w;
  auto bridge = w.bridge();
  bridge.last_error = "earlier";
  ASSERT_TRUE(cloud_link::save_cloud_bridge_state(w.context.cloud.bridge_state_path, bridge).ok());
  EXPECT_EQ(run_ok(w), std::nullopt);
  EXPECT_EQ(w.cloud.count(w.claim_path()), 1u);
  EXPECT_EQ(w.bridge().last_error, "earlier");

  test_world::write_file(w.context.state_path, test_world::bootstrap_json(false));
  w.cloud.clear_log();
  EXPECT_EQ(run_ok(w), std::nullopt);
  EXPECT_TRUE(w.cloud.requests().empty());
}

TEST(JobCycleTest, SucceededJobIsReportedAndClearsLastError) {
  JobWorld w;
  auto bridge = w.bridge();
  bridge.last_error = "earlier";
  ASSERT_TRUE(cloud_link::save_cloud_bridge_state(w.context.cloud.bridge_state_path, bridge).ok());
  w.queue_job("restart-nginx");
  // The last two outcome fields stand for an uploaded bundle and a report queued for retry, as the
  // bundle and outbox tests below set them.
  EXPECT_EQ(run_ok(w), (CloudJobOutcome{"job-1", "restart-nginx", "succeeded", false, false}));
  // The report body has exactly these three keys in this order and nothing else.
  EXPECT_EQ(w.cloud.requests_to(w.status_path()).at(0).body,
            R"({"state":"succeeded","progressPercent":100,"summary":"Nginx restarted on kiosk."})");
  EXPECT_EQ(w.bridge().last_error, std::nullopt);
  EXPECT_EQ(w.systemctl.calls(), (std::vector<std::string>{"restart nginx.service"}));
}

TEST(JobCycleTest, FailedActionIsReportedWithItsSummaryCutAndRedacted) {
  struct Case {
    std::string standard_error;
    std::string summary;
  };
  const std::string long_text(300, 'x');
  const std::vector<Case> cases = {
      {"boom", "Restart Nginx failed on kiosk: boom"},
      {"bad token in unit", "<redacted>"},
      {long_text, ("Restart Nginx failed on kiosk: " + long_text).substr(0, 200) + "..."},
  };
  for (const auto& c : cases) {
    JobWorld w;
    w.systemctl.on("restart", "nginx.service", "echo '" + c.standard_error + "' >&2; exit 1");
    w.queue_job("restart-nginx");
    EXPECT_EQ(run_ok(w), (CloudJobOutcome{"job-1", "restart-nginx", "failed", false, false}));
    const auto report = last_report(w);
    EXPECT_EQ(report["state"], "failed");
    EXPECT_EQ(report["summary"], c.summary);
    EXPECT_EQ(w.bridge().last_error, c.summary);
  }
}

// An unknown kind runs no command, and its summary has no colon and no error detail after it.
TEST(JobCycleTest, UnknownKindIsAFailedReportWithoutColon) {
  JobWorld w;
  w.queue_job("RESTART-NGINX");
  EXPECT_EQ(run_ok(w)->state, "failed");
  EXPECT_EQ(last_report(w)["summary"], "Remote action failed on kiosk.");
  EXPECT_TRUE(w.systemctl.calls().empty());
}

// A single 401 leads to one credential exchange and a resend, so the status path is hit twice; the
// newly issued credential is saved and nothing is queued.
TEST(JobCycleTest, ReportRejectedOnceIsRetriedAfterOneExchange) {
  JobWorld w;
  w.cloud.fail(w.status_path(), 401, 1);
  w.queue_job("restart-nginx");
  EXPECT_EQ(run_ok(w), (CloudJobOutcome{"job-1", "restart-nginx", "succeeded", false, false}));
  EXPECT_EQ(w.cloud.count(w.cloud.exchange_path()), 1u);
  EXPECT_EQ(w.cloud.count(w.status_path()), 2u);
  EXPECT_EQ(w.bridge().device_credential, w.cloud.issued_credentials().at(0));
  EXPECT_TRUE(outbox(w).entries.empty());
}

TEST(JobCycleTest, UndeliveredReportIsQueuedWithARetryNote) {
  struct Case {
    std::string name;
    std::function<void(JobWorld&)> fault;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"rejected twice", [](JobWorld& w) { w.cloud.fail(w.status_path(), 401, 2, "nope"); },
       "cloud request to "},
      {"server error", [](JobWorld& w) { w.cloud.fail(w.status_path(), 500, 1, "down"); }, "cloud request to "},
      {"no content", [](JobWorld& w) { w.cloud.queue_reply(w.status_path(), {204, ""}); },
       "failed to decode cloud response from "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobWorld w;
    c.fault(w);
    w.queue_job("restart-nginx");
    // The job itself succeeded, so the outcome still says succeeded and only the queued flag is
    // set.
    EXPECT_EQ(run_ok(w), (CloudJobOutcome{"job-1", "restart-nginx", "succeeded", false, true}));
    const auto queued = outbox(w);
    ASSERT_EQ(queued.entries.size(), 1u);
    const auto* entry = std::get_if<cloud_link::CloudOutboxEntry::JobStatus>(&queued.entries[0].value);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->job_id, "job-1");
    EXPECT_EQ(entry->device_id, "device-1");
    EXPECT_EQ(entry->request.summary, "Nginx restarted on kiosk.");
    const std::string note = w.bridge().last_error.value_or("");
    const std::string prefix = "Restart Nginx queued for retry on kiosk: " + c.error_start;
    // rfind with position 0 tests only for a match at the start, so this is a starts-with check.
    EXPECT_EQ(note.rfind(prefix, 0), 0u) << note;
    // 203 is the 200-character cut plus the three dots.
    EXPECT_LE(note.size(), 203u);
  }
}

TEST(JobCycleTest, UnwritableOutboxLosesTheReportAndLeavesLastError) {
  JobWorld w;
  // A regular file placed where the outbox's folder should be makes the outbox write fail after
  // the report delivery failed.
  test_world::write_file(w.dir.path() / "blocker", "a file where a folder belongs");
  w.context.cloud.outbox_path = (w.dir.path() / "blocker" / "cloud-outbox.json").string();
  w.cloud.fail(w.status_path(), 500);
  w.queue_job("restart-nginx");
  auto r = process_cloud_job_once_blocking(w.context);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display().rfind("I/O error: ", 0), 0u) << r.error().display();
  // The cycle ends with the I/O error before any retry note is written, so last_error stays unset.
  EXPECT_EQ(w.bridge().last_error, std::nullopt);
}

TEST(JobCycleTest, UnreadableClaimIsAnErrorAndNothingIsQueued) {
  JobWorld w;
  // The truncated JSON fails to decode, so the cycle stops before running anything: no report is
  // sent and no outbox file is created.
  w.cloud.queue_reply(w.claim_path(), {200, "{\"id\":"});
  auto r = process_cloud_job_once_blocking(w.context);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display().rfind("failed to decode cloud response from ", 0), 0u) << r.error().display();
  EXPECT_FALSE(std::filesystem::exists(w.context.cloud.outbox_path));
  EXPECT_EQ(w.cloud.count(w.status_path()), 0u);
  EXPECT_EQ(w.bridge().last_error, std::nullopt);
}

TEST(JobCycleTest, SupportBundleIsUploadedInsteadOfAReport) {
  JobWorld w;
  w.queue_job("collect-support-bundle");
  // The bundle is posted to the ingest path instead of a status report, with the device name
  // starting the file name and the artifact JSON carrying the job id.
  EXPECT_EQ(run_ok(w), (CloudJobOutcome{"job-1", "collect-support-bundle", "succeeded", true, false}));
  EXPECT_EQ(w.cloud.count(w.status_path()), 0u);
  const auto uploads = w.cloud.requests_to(w.ingest_path());
  ASSERT_EQ(uploads.size(), 1u);
  const auto body = nlohmann::json::parse(uploads[0].body);
  EXPECT_EQ(body["jobId"], "job-1");
  EXPECT_EQ(body["contentType"], "application/json");
  EXPECT_EQ(body["fileName"].get<std::string>().rfind("kiosk-support-bundle-", 0), 0u);
  EXPECT_EQ(nlohmann::json::parse(body["artifactJson"].get<std::string>())["jobId"], "job-1");
}

TEST(JobCycleTest, UndeliveredBundleIsQueuedUnderTheSameFileName) {
  JobWorld w;
  w.cloud.fail(w.ingest_path(), 500, 1, "later");
  w.queue_job("collect-support-bundle");
  EXPECT_EQ(run_ok(w), (CloudJobOutcome{"job-1", "collect-support-bundle", "succeeded", false, true}));
  // The queued entry must repeat the same file name and artifact text that the failed upload sent.
  const auto sent = nlohmann::json::parse(w.cloud.requests_to(w.ingest_path()).at(0).body);
  const auto queued = outbox(w);
  ASSERT_EQ(queued.entries.size(), 1u);
  const auto* entry = std::get_if<cloud_link::CloudOutboxEntry::SupportBundle>(&queued.entries[0].value);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->request.file_name, sent["fileName"].get<std::string>());
  EXPECT_EQ(entry->request.job_id, "job-1");
  EXPECT_EQ(entry->request.artifact_json, sent["artifactJson"].get<std::string>());
  EXPECT_EQ(w.bridge().last_error.value_or("").rfind("Collect bundle queued for retry on kiosk: cloud request to ", 0),
            0u);
}

TEST(JobCycleTest, CredentialRenewedDuringTheJobIsKept) {
  JobWorld w;
  // The fake cloud must accept the renewed credential so the report sent after the job goes
  // through.
  w.cloud.accept_credential("cred-renewed");
  // While the unit restarts, another task renews the credential and rewrites the bridge state.
  auto renewed = ov::test::registered_bridge_state(w.cloud, "cred-renewed");
  renewed.last_error = "stale";
  const std::string renewed_text = json::to_pretty(renewed);
  test_world::write_file(w.dir.path() / "renewed.json", renewed_text);
  // The restart command copies the renewed state over the bridge file while the job is still
  // running.
  w.systemctl.on("restart", "nginx.service",
                 "cp '" + (w.dir.path() / "renewed.json").string() + "' '" + w.context.cloud.bridge_state_path +
                     "'; exit 0");
  w.queue_job("restart-nginx");
  EXPECT_EQ(run_ok(w)->state, "succeeded");
  const auto after = w.bridge();
  // The credential renewed during the job survives the cycle, and the success clears the "stale"
  // error that came with it.
  EXPECT_EQ(after.device_credential, "cred-renewed");
  EXPECT_EQ(after.last_error, std::nullopt);
}

}  // namespace
}  // namespace ov::jobs

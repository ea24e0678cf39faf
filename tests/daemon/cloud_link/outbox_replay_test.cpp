/*
 * Runs flush_cloud_outbox end to end against a FakeCloud over HTTP, with the outbox and
 * bridge-state files in a temporary directory. Each test writes an outbox with chosen retry
 * records, flushes once, then checks four things: the requests the cloud saw, the reloaded outbox
 * file, the returned count of entries left or the error text, and the bridge state. Due entries
 * are sent in queue order and waiting ones are skipped. The first failure ends the pass and writes
 * a backed-off retry record, and a refused credential leads to one claim-token exchange before
 * retrying.
 */
#include "daemon/cloud_link/outbox_replay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/log.hpp"
#include "common/time.hpp"
#include "daemon/cloud_link/outbox.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace ov::cloud_link {
namespace {

// Holds everything one flush needs. The cloud accepts only "cred-0", the claim token and exchange
// path let a refused credential be renewed, and last_error starts set so tests can see whether a
// flush clears or keeps it.
struct Replay {
  ov::test::TempDir dir;
  ov::test::FakeCloud cloud;
  CloudSyncConfig config;
  CloudBridgeState state;

  Replay() {
    config.api_base_url = cloud.base_url();
    config.prototype_access_key = "test-access-key";
    config.bridge_state_path = (dir.path() / "cloud-bridge-state.json").string();
    config.outbox_path = (dir.path() / "cloud-outbox.json").string();
    config.request_timeout = std::chrono::seconds(5);
    cloud.accept_credential("cred-0");
    state.device_id = "device-1";
    state.claim_token = "claim-token-1";
    state.credential_exchange_path = cloud.exchange_path();
    state.device_credential = "cred-0";
    state.last_error = "earlier failure";
  }

  // Writes the outbox file directly, bypassing queue_into_outbox, so a test can supply any retry
  // records, including ones not yet due.
  void queue(std::vector<CloudOutboxEntry> entries, std::map<std::string, CloudOutboxRetryState> retry = {}) {
    CloudOutbox outbox;
    outbox.entries = std::move(entries);
    outbox.retry = std::move(retry);
    ASSERT_TRUE(save_cloud_outbox(config.outbox_path, outbox));
  }
  // Reads the outbox back from disk, showing what the flush left behind.
  CloudOutbox outbox() { return load_cloud_outbox(config.outbox_path).value(); }
  // Request targets in the order the cloud received them.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : cloud.requests()) out.push_back(r.target);
    return out;
  }
};

// Each builder fills in a full request payload for device-1, so the request can actually be sent
// to the cloud.
CloudOutboxEntry job(const std::string& id) {
  CloudOutboxEntry::JobStatus j;
  j.queued_at_unix = 1;
  j.device_id = "device-1";
  j.job_id = id;
  j.request.state = "succeeded";
  j.request.progress_percent = 100;
  j.request.summary = "done";
  return CloudOutboxEntry{j};
}
CloudOutboxEntry chunk(const std::string& turn) {
  CloudOutboxEntry::GatewayTurnChunk c;
  c.device_id = "device-1";
  c.turn_id = turn;
  c.request.content = "part";
  c.request.sequence = 1;
  return CloudOutboxEntry{c};
}
CloudOutboxEntry complete(const std::string& turn) {
  CloudOutboxEntry::GatewayTurnComplete c;
  c.device_id = "device-1";
  c.turn_id = turn;
  c.request.content = "answer";
  c.request.is_final = true;
  return CloudOutboxEntry{c};
}
CloudOutboxEntry bundle(const std::string& job_id) {
  CloudOutboxEntry::SupportBundle b;
  b.device_id = "device-1";
  b.request.job_id = job_id;
  b.request.artifact_json = "{}";
  return CloudOutboxEntry{b};
}

// With nothing queued, the flush returns 0, sends nothing, keeps last_error and writes no outbox
// file.
TEST(OutboxReplayTest, EmptyOutboxTouchesNothing) {
  Replay r;
  auto left = flush_cloud_outbox(r.config, r.state);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 0u);
  EXPECT_EQ(r.state.last_error, "earlier failure");
  EXPECT_TRUE(r.cloud.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(r.config.outbox_path));
}

TEST(OutboxReplayTest, DueEntriesGoInQueueOrderAndWaitingOnesArePassedOver) {
  Replay r;
  std::uint64_t now = now_unix_seconds();
  // The chunk's record is due 1000 s from now, so it waits. The job's record is due now, and
  // entries without a record count as due. Three requests go out in queue order, the chunk stays
  // with its record, and success clears last_error.
  r.queue({job("j1"), chunk("t1"), complete("t1"), bundle("j2")},
          {{"gateway-turn-chunk:device-1:t1", {1, now + 1000, now, "x"}},
           {"job-status:device-1:j1", {3, now, now - 10, "x"}}});
  auto left = flush_cloud_outbox(r.config, r.state);
  ASSERT_TRUE(left) << left.error().display();
  EXPECT_EQ(*left, 1u);
  EXPECT_EQ(r.targets(), (std::vector<std::string>{r.cloud.device_path("/jobs/j1/device-status"),
                                                   r.cloud.device_path("/gateway-turns/t1/complete"),
                                                   r.cloud.device_path("/support-bundles/ingest")}));
  auto outbox = r.outbox();
  ASSERT_EQ(outbox.entries.size(), 1u);
  EXPECT_EQ(outbox.entries[0].kind(), "gateway-turn-chunk");
  EXPECT_EQ(outbox.retry.size(), 1u);
  EXPECT_FALSE(r.state.last_error.has_value());
}

TEST(OutboxReplayTest, FirstFailureStopsThePassAndBacksOff) {
  Replay r;
  std::uint64_t now = now_unix_seconds();
  r.queue({chunk("t1"), complete("t1"), job("j1")}, {{"gateway-turn-chunk:device-1:t1", {1, now - 5, now - 35, "q"}}});
  // The due chunk is sent and removed. The completion then fails with a 300-character body, which
  // stops the pass before the job is sent.
  r.cloud.fail(r.cloud.device_path("/gateway-turns/t1/complete"), 500, 1, std::string(300, 'x'));

  auto failed = flush_cloud_outbox(r.config, r.state);
  ASSERT_FALSE(failed);
  const std::string text = failed.error().display();
  EXPECT_EQ(text.rfind("cloud outbox replay failed; retrying in 30s: cloud request to ", 0), 0u) << text;
  EXPECT_NE(text.find("returned HTTP 500"), std::string::npos);
  EXPECT_EQ(r.cloud.count(r.cloud.device_path("/jobs/j1/device-status")), 0u);

  auto outbox = r.outbox();
  ASSERT_EQ(outbox.entries.size(), 2u);  // the chunk went, the completion and the job wait
  // A new record for the completion starts at 1 attempt with a 30 s backoff. The stored error is
  // cut to 200 characters plus "...", and the bridge state's last_error is left as it was.
  const auto& record = outbox.retry.at("gateway-turn-complete:device-1:t1");
  EXPECT_EQ(record.attempts, 1u);
  EXPECT_GE(record.next_attempt_unix, record.last_attempt_unix + 30);
  ASSERT_TRUE(record.last_error.has_value());
  EXPECT_EQ(record.last_error->size(), 203u);  // cut to 200 characters plus "..."
  EXPECT_EQ(r.state.last_error, "earlier failure");
}

TEST(OutboxReplayTest, FailureOfAnEntryWithARecordDoublesItsBackoff) {
  Replay r;
  std::uint64_t now = now_unix_seconds();
  // This record already has 1 attempt, so the failure raises it to 2 and the backoff to 60 s. The
  // last attempt is stamped with the flush's clock, not the old value.
  r.queue({job("j1"), job("j2")}, {{"job-status:device-1:j1", {1, now - 1, now - 31, "Queued after cloud write failure."}}});
  r.cloud.fail(r.cloud.device_path("/jobs/j1/device-status"), 502, 1, "bad gateway");
  std::vector<std::string> lines;
  // Captures log lines to find the warning; the writer is reset right after the flush.
  log::set_writer([&](std::string_view line) { lines.emplace_back(line); });
  auto failed = flush_cloud_outbox(r.config, r.state);
  log::set_writer({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display().rfind("cloud outbox replay failed; retrying in 60s: cloud request to ", 0), 0u)
      << failed.error().display();
  EXPECT_EQ(r.cloud.count(r.cloud.device_path("/jobs/j2/device-status")), 0u);

  const auto record = r.outbox().retry.at("job-status:device-1:j1");
  EXPECT_EQ(record.attempts, 2u);
  EXPECT_EQ(record.next_attempt_unix, record.last_attempt_unix + 60);
  EXPECT_GE(record.last_attempt_unix, now);
  ASSERT_TRUE(record.last_error.has_value());
  EXPECT_NE(record.last_error->find("returned HTTP 502: bad gateway"), std::string::npos);

  std::string warning;
  for (const auto& l : lines) {
    if (l.find("WARN ov_daemon: Cloud outbox replay failed ") != std::string::npos) warning = l;
  }
  // The warning carries the entry kind, attempt count and backoff as key=value fields ahead of the
  // detail.
  EXPECT_NE(warning.find("Cloud outbox replay failed outbox_entry_kind=job-status attempts=2 backoff_seconds=60 "
                         "detail=cloud request to "),
            std::string::npos)
      << warning;
}

TEST(OutboxReplayTest, EachSuccessStartsANewScanWithAFreshClock) {
  Replay r;
  // Start just after a second boundary, so the waiting entry is surely not due at the first scan.
  while (std::chrono::system_clock::now().time_since_epoch() % std::chrono::seconds(1) > std::chrono::milliseconds(200)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::uint64_t now = now_unix_seconds();
  r.queue({chunk("t1"), complete("t1")}, {{"gateway-turn-chunk:device-1:t1", {1, now + 1, now, "q"}}});
  // The completion's reply takes long enough for the chunk to come due meanwhile.
  r.cloud.delay(r.cloud.device_path("/gateway-turns/t1/complete"), std::chrono::milliseconds(1500));
  // The first scan sends only the completion, whose reply arrives about x+1.6. Only a fresh scan
  // with a new clock finds the chunk due, which is why it is sent second and nothing is left.
  auto left = flush_cloud_outbox(r.config, r.state);
  ASSERT_TRUE(left) << left.error().display();
  EXPECT_EQ(*left, 0u);
  EXPECT_EQ(r.targets(), (std::vector<std::string>{r.cloud.device_path("/gateway-turns/t1/complete"),
                                                   r.cloud.device_path("/gateway-turns/t1/chunks")}));
  EXPECT_TRUE(r.outbox().entries.empty());
}

TEST(OutboxReplayTest, SecretLookingFailureIsRedactedInTheRecord) {
  Replay r;
  r.queue({job("j1")});
  // An error body that looks like it holds a secret makes the whole stored error "<redacted>".
  r.cloud.fail(r.cloud.device_path("/jobs/j1/device-status"), 500, 1, "bad token");
  ASSERT_FALSE(flush_cloud_outbox(r.config, r.state));
  EXPECT_EQ(r.outbox().retry.at("job-status:device-1:j1").last_error, "<redacted>");
}

TEST(OutboxReplayTest, RejectedCredentialIsRefreshedOnceInsideTheReplay) {
  Replay r;
  r.queue({chunk("t1")});
  r.cloud.fail(r.cloud.device_path("/gateway-turns/t1/chunks"), 401);
  // After the 401, the claim token is exchanged for "device-credential-1", which is saved to the
  // bridge-state file. The chunk is then resent, giving two requests on its path and nothing left.
  auto left = flush_cloud_outbox(r.config, r.state);
  ASSERT_TRUE(left) << left.error().display();
  EXPECT_EQ(*left, 0u);
  EXPECT_EQ(r.state.device_credential, "device-credential-1");
  EXPECT_EQ(load_cloud_bridge_state(r.config.bridge_state_path)->device_credential, "device-credential-1");
  EXPECT_EQ(r.cloud.count(r.cloud.device_path("/gateway-turns/t1/chunks")), 2u);
}

TEST(OutboxReplayTest, RefusedRefreshFailsWithTheRejectedText) {
  Replay r;
  r.queue({chunk("t1")});
  // The fake now expects a different claim token, so the exchange is refused. The flush fails with
  // the rejection text and the stored credential is cleared.
  r.cloud.set_claim_token("another-token");
  r.cloud.fail(r.cloud.device_path("/gateway-turns/t1/chunks"), 401);
  auto failed = flush_cloud_outbox(r.config, r.state);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find(
                "cloud device credential was rejected and claim-token exchange did not return a fresh credential: "),
            std::string::npos);
  EXPECT_FALSE(r.state.device_credential.has_value());
}

TEST(OutboxReplayTest, ReplayedTelemetryRecordsItsAcceptance) {
  Replay r;
  CloudOutboxEntry::Telemetry t;
  t.device_id = "device-1";
  t.request.health = "healthy";
  r.queue({CloudOutboxEntry{t}});
  // A replayed telemetry entry that the cloud accepts stamps the acceptance time in the bridge
  // state.
  auto left = flush_cloud_outbox(r.config, r.state);
  ASSERT_TRUE(left) << left.error().display();
  EXPECT_TRUE(r.state.last_telemetry_accepted_unix.has_value());
}

}  // namespace
}  // namespace ov::cloud_link

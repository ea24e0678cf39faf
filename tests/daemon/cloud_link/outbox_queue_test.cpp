/*
 * Checks the outbox queue on its own, in memory with explicit clock values. queue_into_outbox
 * replaces any entry of the same identity and moves it to the back. For each key it keeps a retry
 * record with an attempt count, the next and last attempt times and a message. The backoff grows
 * with the attempt count, and all counters saturate instead of wrapping. A size cap drops the
 * oldest entries along with their records, and remove_queued_telemetry takes out one device's
 * telemetry and its record.
 */
#include "daemon/cloud_link/outbox_queue.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace ov::cloud_link {
namespace {

// The largest values, used to push attempts and timestamps to their limits.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Each builder sets only the fields that make up an entry's key and identity, plus what a test
// reads back.
CloudOutboxEntry telemetry(const std::string& device) {
  CloudOutboxEntry e{CloudOutboxEntry::Telemetry{}};
  std::get<CloudOutboxEntry::Telemetry>(e.value).device_id = device;
  return e;
}
CloudOutboxEntry job(const std::string& device, const std::string& job_id, const std::string& summary = "") {
  CloudOutboxEntry::JobStatus j;
  j.device_id = device;
  j.job_id = job_id;
  j.request.summary = summary;
  return CloudOutboxEntry{j};
}
CloudOutboxEntry bundle(const std::string& device, std::optional<std::string> job_id) {
  CloudOutboxEntry::SupportBundle b;
  b.device_id = device;
  b.request.job_id = std::move(job_id);
  return CloudOutboxEntry{b};
}
CloudOutboxEntry chunk(const std::string& device, const std::string& turn, int sequence) {
  CloudOutboxEntry::GatewayTurnChunk c;
  c.device_id = device;
  c.turn_id = turn;
  c.request.sequence = sequence;
  return CloudOutboxEntry{c};
}
CloudOutboxEntry complete(const std::string& device, const std::string& turn) {
  CloudOutboxEntry::GatewayTurnComplete c;
  c.device_id = device;
  c.turn_id = turn;
  return CloudOutboxEntry{c};
}

// keys_of lists keys in queue order; retry_keys lists the record keys in the map's own iteration
// order.
std::vector<std::string> keys_of(const CloudOutbox& o) {
  std::vector<std::string> out;
  for (const auto& e : o.entries) out.push_back(cloud_outbox_entry_key(e));
  return out;
}
std::vector<std::string> retry_keys(const CloudOutbox& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.retry) out.push_back(k);
  return out;
}

// Backoff is 30 * 2^(attempts-1) seconds, with attempt 0 treated like 1 and a cap at 1800. For
// example, attempt 7 would be 30 * 64 = 1920, so it is capped to 1800.
TEST(OutboxQueueTest, BackoffTable) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> table = {
      {0, 30}, {1, 30}, {2, 60}, {3, 120}, {4, 240}, {5, 480}, {6, 960}, {7, 1800}, {11, 1800}, {kU32Max, 1800}};
  for (auto [attempts, delay] : table) EXPECT_EQ(outbox_backoff_seconds(attempts), delay) << attempts;
  // Adding past the top clamps at the maximum instead of wrapping to a small time.
  EXPECT_EQ(saturating_add(kU64Max - 10, 30), kU64Max);
  EXPECT_EQ(saturating_add(5, 30), 35u);
  EXPECT_EQ(next_attempt_count(kU32Max), kU32Max);
}

// Keys are kind:device plus the job or turn id. A bundle without a job id ends in a bare colon,
// and a chunk key leaves out the sequence, so all chunks of one turn share a key.
TEST(OutboxQueueTest, EntryKeys) {
  EXPECT_EQ(cloud_outbox_entry_key(telemetry("dev-01")), "telemetry:dev-01");
  EXPECT_EQ(cloud_outbox_entry_key(job("dev-01", "job-17")), "job-status:dev-01:job-17");
  EXPECT_EQ(cloud_outbox_entry_key(bundle("dev-01", "job-3")), "support-bundle:dev-01:job-3");
  EXPECT_EQ(cloud_outbox_entry_key(bundle("dev-01", std::nullopt)), "support-bundle:dev-01:");
  EXPECT_EQ(cloud_outbox_entry_key(chunk("dev-01", "turn-5", 1)), "gateway-turn-chunk:dev-01:turn-5");
  EXPECT_EQ(cloud_outbox_entry_key(complete("dev-01", "turn-5")), "gateway-turn-complete:dev-01:turn-5");
}

// Device ids compare case-sensitively, and an absent bundle job id is a different identity from an
// empty one. Chunks of one turn are the same identity whatever their sequence, but a chunk never
// matches a completion.
TEST(OutboxQueueTest, IdentityTable) {
  struct Case {
    CloudOutboxEntry a, b;
    bool same;
  };
  std::vector<Case> cases = {
      {telemetry("d1"), telemetry("d1"), true},
      {telemetry("d1"), telemetry("D1"), false},
      {job("d1", "j1"), job("d1", "j1"), true},
      {job("d1", "j1"), job("d1", "j2"), false},
      {bundle("d1", std::nullopt), bundle("d1", std::nullopt), true},
      {bundle("d1", std::nullopt), bundle("d1", ""), false},
      {bundle("d1", "j"), bundle("d1", "j"), true},
      {chunk("d1", "t1", 1), chunk("d1", "t1", 2), true},
      {chunk("d1", "t1", 1), complete("d1", "t1"), false},
      {complete("d1", "t1"), complete("d2", "t1"), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(same_outbox_identity(cases[i].a, cases[i].b), cases[i].same) << "case " << i;
  }
}

TEST(OutboxQueueTest, FirstAndRepeatedQueueing) {
  CloudOutbox outbox;
  // First queueing: attempts 1, backoff 30, so next attempt is 1000 + 30 = 1030, last attempt
  // 1000, with the standard message.
  auto first = queue_into_outbox(outbox, job("dev-01", "job-17", "one"), 96, 1000);
  EXPECT_EQ(first.pending_entries, 1u);
  EXPECT_EQ(first.attempts, 1u);
  EXPECT_EQ(first.backoff_seconds, 30u);
  EXPECT_EQ(outbox.retry.at("job-status:dev-01:job-17"),
            (CloudOutboxRetryState{1, 1030, 1000, "Queued after cloud write failure."}));

  queue_into_outbox(outbox, telemetry("dev-01"), 96, 1001);
  // Requeueing job-17 replaces its entry with the "two" payload and moves it behind the telemetry.
  // Attempts go to 2 and the backoff to 60, so next is 2000 + 60 = 2060.
  auto second = queue_into_outbox(outbox, job("dev-01", "job-17", "two"), 96, 2000);
  EXPECT_EQ(second.pending_entries, 2u);
  EXPECT_EQ(second.attempts, 2u);
  EXPECT_EQ(second.backoff_seconds, 60u);
  EXPECT_EQ(keys_of(outbox), (std::vector<std::string>{"telemetry:dev-01", "job-status:dev-01:job-17"}));
  EXPECT_EQ(std::get<CloudOutboxEntry::JobStatus>(outbox.entries[1].value).request.summary, "two");
  EXPECT_EQ(outbox.retry.at("job-status:dev-01:job-17").next_attempt_unix, 2060u);

  // Six more requeues reach 8 attempts, where the backoff is capped at 1800, so next is 3000 +
  // 1800 = 4800.
  for (int i = 3; i <= 8; ++i) queue_into_outbox(outbox, job("dev-01", "job-17"), 96, 3000);
  EXPECT_EQ(outbox.retry.at("job-status:dev-01:job-17").attempts, 8u);
  EXPECT_EQ(outbox.retry.at("job-status:dev-01:job-17").next_attempt_unix, 4800u);
}

TEST(OutboxQueueTest, SaturatesAttemptsAndClock) {
  CloudOutbox outbox;
  outbox.entries.push_back(chunk("d", "t", 1));
  // The record is already at the maximum attempt count. The new chunk replaces the old one,
  // keeping a single entry with sequence 2. Attempts stay at the maximum, and (max - 5) + backoff
  // clamps the next time at the top.
  outbox.retry["gateway-turn-chunk:d:t"] = CloudOutboxRetryState{kU32Max, 0, 0, std::nullopt};
  auto outcome = queue_into_outbox(outbox, chunk("d", "t", 2), 96, kU64Max - 5);
  EXPECT_EQ(outcome.attempts, kU32Max);
  EXPECT_EQ(outbox.retry.at("gateway-turn-chunk:d:t").next_attempt_unix, kU64Max);
  EXPECT_EQ(outbox.retry.at("gateway-turn-chunk:d:t").last_attempt_unix, kU64Max - 5);
  EXPECT_EQ(outbox.entries.size(), 1u);
  EXPECT_EQ(std::get<CloudOutboxEntry::GatewayTurnChunk>(outbox.entries[0].value).request.sequence, 2);
}

// Four distinct jobs under different caps. Cap 0 keeps one entry just as cap 1 does, so the newest
// survives. Cap 3 drops j1 and its retry record together.
TEST(OutboxQueueTest, CapDropsOldestWithTheirRecords) {
  struct Case {
    std::uint64_t cap;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{{0, {"job-status:d:j4"}},
                                         {1, {"job-status:d:j4"}},
                                         {3, {"job-status:d:j2", "job-status:d:j3", "job-status:d:j4"}},
                                         {96, {"job-status:d:j1", "job-status:d:j2", "job-status:d:j3", "job-status:d:j4"}}}) {
    CloudOutbox outbox;
    std::uint64_t pending = 0;
    for (int i = 1; i <= 4; ++i) pending = queue_into_outbox(outbox, job("d", "j" + std::to_string(i)), c.cap, 10).pending_entries;
    EXPECT_EQ(pending, c.want.size()) << "cap " << c.cap;
    EXPECT_EQ(keys_of(outbox), c.want) << "cap " << c.cap;
    EXPECT_EQ(retry_keys(outbox), c.want) << "cap " << c.cap;
  }
}

TEST(OutboxQueueTest, ChunkAndCompletionOfOneTurnBothStay) {
  CloudOutbox outbox;
  queue_into_outbox(outbox, chunk("d", "t", 1), 96, 1);
  queue_into_outbox(outbox, complete("d", "t"), 96, 1);
  queue_into_outbox(outbox, chunk("d", "t", 2), 96, 1);
  // Chunk and completion keep separate entries. The second chunk replaces the first and goes to
  // the back, and its record carries over, reaching 2 attempts.
  EXPECT_EQ(keys_of(outbox), (std::vector<std::string>{"gateway-turn-complete:d:t", "gateway-turn-chunk:d:t"}));
  EXPECT_EQ(outbox.retry.at("gateway-turn-chunk:d:t").attempts, 2u);
}

TEST(OutboxQueueTest, BundleWithoutJobIdReplacesOnlyAbsentOnes) {
  CloudOutbox outbox;
  queue_into_outbox(outbox, bundle("d", std::nullopt), 96, 1);
  queue_into_outbox(outbox, bundle("d", "j"), 96, 1);
  queue_into_outbox(outbox, bundle("d", std::nullopt), 96, 1);
  // An absent-id bundle replaces only another absent-id bundle, and the replacement moves behind
  // the "j" bundle.
  EXPECT_EQ(keys_of(outbox), (std::vector<std::string>{"support-bundle:d:j", "support-bundle:d:"}));
}

TEST(OutboxQueueTest, RemoveQueuedTelemetryOfOneDevice) {
  CloudOutbox outbox;
  queue_into_outbox(outbox, telemetry("a"), 96, 1);
  queue_into_outbox(outbox, job("a", "j"), 96, 1);
  queue_into_outbox(outbox, telemetry("b"), 96, 1);
  // A device with no queued telemetry reports false. Removing "a" takes both its telemetry entry
  // and record, but leaves a's job and b's telemetry in place.
  EXPECT_FALSE(remove_queued_telemetry(outbox, "c"));
  EXPECT_TRUE(remove_queued_telemetry(outbox, "a"));
  EXPECT_EQ(keys_of(outbox), (std::vector<std::string>{"job-status:a:j", "telemetry:b"}));
  EXPECT_EQ(retry_keys(outbox), (std::vector<std::string>{"job-status:a:j", "telemetry:b"}));
}

}  // namespace
}  // namespace ov::cloud_link

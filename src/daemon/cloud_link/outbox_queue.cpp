/*
 * Keeps the cloud outbox at one entry per identity, with a retry record for each entry key. The
 * in-memory steps, queue_into_outbox and remove_queued_telemetry, change an outbox value and drop
 * any retry records whose entry is gone. The functions that take a path wrap those steps in
 * load_cloud_outbox_for_change and then save the result. The back-off and attempt counts come from
 * the small saturating helpers at the top, which the replay code also uses.
 */
#include "daemon/cloud_link/outbox_queue.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <set>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/time.hpp"

namespace ov::cloud_link {
namespace {

// Yields null when the entry holds another alternative, so each branch of same_outbox_identity
// tests exactly one kind.
template <class T>
const T* as(const CloudOutboxEntry& e) {
  return std::get_if<T>(&e.value);
}

}  // namespace

std::uint64_t outbox_backoff_seconds(std::uint32_t attempts) {
  std::uint32_t n = attempts == 0 ? 1 : attempts;
  // Worked: attempts 3 gives exponent 2 and 30<<2 = 120 s. Attempts 7 gives 30<<6 = 1920, which is
  // held to 1800. Capping the exponent at 10 keeps the shift small however large attempts gets.
  std::uint64_t exponent = std::min<std::uint64_t>(n - 1, 10);
  return std::min<std::uint64_t>(30ULL << exponent, 1800);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}

std::uint32_t next_attempt_count(std::uint32_t attempts) {
  return attempts == std::numeric_limits<std::uint32_t>::max() ? attempts : attempts + 1;
}

bool same_outbox_identity(const CloudOutboxEntry& a, const CloudOutboxEntry& b) {
  // Because the variant index is checked first, each as<>(b) below targets the same kind that a
  // holds, so it never yields null.
  if (a.value.index() != b.value.index() || a.device_id() != b.device_id()) return false;
  using E = CloudOutboxEntry;
  if (auto x = as<E::JobStatus>(a)) return x->job_id == as<E::JobStatus>(b)->job_id;
  if (auto x = as<E::SupportBundle>(a)) return x->request.job_id == as<E::SupportBundle>(b)->request.job_id;
  if (auto x = as<E::GatewayTurnChunk>(a)) return x->turn_id == as<E::GatewayTurnChunk>(b)->turn_id;
  if (auto x = as<E::GatewayTurnComplete>(a)) return x->turn_id == as<E::GatewayTurnComplete>(b)->turn_id;
  return true;  // telemetry: the device id alone
}

QueueOutcome queue_into_outbox(CloudOutbox& outbox, CloudOutboxEntry entry, std::uint64_t entry_cap,
                               std::uint64_t now) {
  std::string key = cloud_outbox_entry_key(entry);
  auto existing = outbox.retry.find(key);
  // The count is read before old entries are replaced and orphan records dropped, so it carries on
  // from the earlier failure. A first failure starts at 1, and a previous 2 becomes 3.
  std::uint32_t attempts = existing == outbox.retry.end() ? 1 : next_attempt_count(existing->second.attempts);

  std::erase_if(outbox.entries, [&](const CloudOutboxEntry& queued) { return same_outbox_identity(queued, entry); });
  drop_orphan_retry_records(outbox);
  // The new entry goes last, and the trimming below cuts from the front, so it is kept whenever
  // the limit is at least 1.
  outbox.entries.push_back(std::move(entry));

  std::uint64_t backoff = outbox_backoff_seconds(attempts);
  outbox.retry[key] = CloudOutboxRetryState{attempts, saturating_add(now, backoff), now,
                                            std::string(kQueuedAfterFailureText)};

  std::uint64_t limit = std::max<std::uint64_t>(1, entry_cap);
  if (outbox.entries.size() > limit) {
    std::size_t excess = outbox.entries.size() - static_cast<std::size_t>(limit);
    // The retry records of the dropped oldest entries go too. With a cap of 3 and 5 entries,
    // entries[0] and entries[1] are removed along with their keys.
    for (std::size_t i = 0; i < excess; ++i) outbox.retry.erase(cloud_outbox_entry_key(outbox.entries[i]));
    outbox.entries.erase(outbox.entries.begin(), outbox.entries.begin() + static_cast<std::ptrdiff_t>(excess));
  }
  return QueueOutcome{outbox.entries.size(), attempts, backoff};
}

bool remove_queued_telemetry(CloudOutbox& outbox, const std::string& device_id) {
  auto removed = std::erase_if(outbox.entries, [&](const CloudOutboxEntry& e) {
    return std::holds_alternative<CloudOutboxEntry::Telemetry>(e.value) && e.device_id() == device_id;
  });
  if (removed == 0) return false;
  drop_orphan_retry_records(outbox);
  return true;
}

DResult<CloudOutbox> load_cloud_outbox_for_change(const std::filesystem::path& path) {
  auto loaded = load_cloud_outbox(path);
  if (loaded) return loaded;
  // Only a failed load reaches here. If moving the file aside also fails, the caller gets the
  // original load error, not the rename's.
  auto aside = fs::move_aside_as_corrupt(path, now_unix_seconds());
  if (!aside) return loaded;
  log::warn("Moved unreadable cloud outbox aside; continuing with an empty outbox",
            {log::field("moved_to", aside->string()), log::field("detail", loaded.error().display())});
  return CloudOutbox{};
}

DResult<std::uint64_t> queue_cloud_outbox_entry(const std::filesystem::path& path, CloudOutboxEntry entry,
                                                std::uint64_t entry_cap) {
  OV_ASSIGN_OR_RETURN(CloudOutbox outbox, load_cloud_outbox_for_change(path));
  // Copied for the log line before the entry is moved into the queue.
  std::string kind(entry.kind());
  QueueOutcome outcome = queue_into_outbox(outbox, std::move(entry), entry_cap, now_unix_seconds());
  // A failed save returns before the warning, so the log only reports entries whose queueing
  // reached disk.
  OV_TRY(save_cloud_outbox(path, outbox));
  log::warn("Queued cloud outbox entry for retry",
            {log::field("outbox_entry_kind", kind), log::field("pending_entries", outcome.pending_entries),
             log::field("attempts", outcome.attempts), log::field("backoff_seconds", outcome.backoff_seconds)});
  return outcome.pending_entries;
}

DResult<std::uint64_t> clear_queued_telemetry_outbox_entry(const std::filesystem::path& path,
                                                           const std::string& device_id) {
  OV_ASSIGN_OR_RETURN(CloudOutbox outbox, load_cloud_outbox_for_change(path));
  if (remove_queued_telemetry(outbox, device_id)) OV_TRY(save_cloud_outbox(path, outbox));
  // The count is returned even when nothing matched and the file was left unwritten.
  return static_cast<std::uint64_t>(outbox.entries.size());
}

}  // namespace ov::cloud_link

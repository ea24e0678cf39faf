// Outbox queueing: adding a failed report (one entry per identity, back-off 30 s doubling to
// 1800 s, oldest entries dropped beyond the cap) and removing queued telemetry once an upload
// was accepted.
//
// The operations that change or count the outbox never stay stuck on an unreadable file:
// `load_cloud_outbox_for_change` moves such a file aside to "<name>.corrupt-<unix seconds>",
// logs a warning naming the new path and goes on with an empty outbox. Only when that rename
// fails does the load's error stand. (`load_cloud_outbox` itself never moves anything.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "daemon/cloud_link/outbox.hpp"
#include "daemon/core/error.hpp"

namespace ov::cloud_link {

inline constexpr std::string_view kQueuedAfterFailureText = "Queued after cloud write failure.";

// min(30 * 2^min(attempts - 1, 10), 1800) seconds; attempts 0 counts as 1.
std::uint64_t outbox_backoff_seconds(std::uint32_t attempts);
// a + b, held at the largest value instead of wrapping.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
// attempts + 1, held at the largest value.
std::uint32_t next_attempt_count(std::uint32_t attempts);

// Same kind and same identity: device id, plus the job id (job status), the request's jobId
// (support bundle; absent matches only absent) or the turn id (chunk and completion).
bool same_outbox_identity(const CloudOutboxEntry& a, const CloudOutboxEntry& b);

struct QueueOutcome {
  std::uint64_t pending_entries = 0;
  std::uint32_t attempts = 0;
  std::uint64_t backoff_seconds = 0;
};

// Queues into an outbox in memory at time `now`: replaces older entries of the identity,
// writes the retry record, applies the cap (0 counts as 1).
QueueOutcome queue_into_outbox(CloudOutbox& outbox, CloudOutboxEntry entry, std::uint64_t entry_cap,
                               std::uint64_t now);

// Removes the queued telemetry of `device_id` and the retry records left without entry.
// Returns whether anything was removed.
bool remove_queued_telemetry(CloudOutbox& outbox, const std::string& device_id);

// Loads the outbox for a change; an unreadable file is moved aside (see above).
DResult<CloudOutbox> load_cloud_outbox_for_change(const std::filesystem::path& path);

// Load, queue, save; logs "Queued cloud outbox entry for retry". Returns the entry count.
DResult<std::uint64_t> queue_cloud_outbox_entry(const std::filesystem::path& path, CloudOutboxEntry entry,
                                                std::uint64_t entry_cap);

// Load, remove the device's telemetry, save only when something was removed. Returns the
// entry count left.
DResult<std::uint64_t> clear_queued_telemetry_outbox_entry(const std::filesystem::path& path,
                                                           const std::string& device_id);

}  // namespace ov::cloud_link

/*
 * Delivers queued outbox entries one at a time and rescans from the front after each success.
 * flush_cloud_outbox picks the first due entry by its retry record, and replay_entry sends it
 * through the matching signed post. On success the entry and its record are removed; on failure
 * the record is rewritten with a longer back-off. The outbox is saved after every such change.
 */
#include "daemon/cloud_link/outbox_replay.hpp"

#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "daemon/cloud_link/authenticated_call.hpp"
#include "daemon/cloud_link/outbox_queue.hpp"
#include "daemon/cloud_link/replay_posts.hpp"
#include "daemon/cloud_link/telemetry.hpp"

namespace ov::cloud_link {
namespace {

using E = CloudOutboxEntry;

// The job-status branch calls post_job_terminal_state directly because that function runs its own
// credential handling. The other kinds are wrapped here.
DResult<void> replay_entry(const CloudSyncConfig& config, CloudBridgeState& state, const CloudOutboxEntry& entry) {
  if (const auto* t = std::get_if<E::Telemetry>(&entry.value)) {
    OV_ASSIGN_OR_RETURN(auto reply, device_authenticated_cloud_call(config, state, [&](const std::string& credential) {
                          return post_telemetry(config, t->device_id, t->request, credential);
                        }));
    state.last_telemetry_accepted_unix = parse_iso_to_unix(reply.accepted_at_iso);
    return Ok();
  }
  if (const auto* j = std::get_if<E::JobStatus>(&entry.value)) {
    return post_job_terminal_state(config, state, j->device_id, j->job_id, j->request.state,
                                   j->request.progress_percent, j->request.summary, j->request.ostrel_session_id);
  }
  if (const auto* b = std::get_if<E::SupportBundle>(&entry.value)) {
    OV_TRY(device_authenticated_cloud_call(config, state, [&](const std::string& credential) {
      return upload_support_bundle(config, b->device_id, b->request, credential);
    }));
    return Ok();
  }
  if (const auto* c = std::get_if<E::GatewayTurnChunk>(&entry.value)) {
    OV_TRY(device_authenticated_cloud_call(config, state, [&](const std::string& credential) {
      return post_gateway_turn_chunk(config, c->device_id, c->turn_id, c->request, credential);
    }));
    return Ok();
  }
  // Reached only when none of the four kinds above matched. std::get throws
  // std::bad_variant_access if the entry holds any other alternative.
  const auto& done = std::get<E::GatewayTurnComplete>(entry.value);
  OV_TRY(device_authenticated_cloud_call(config, state, [&](const std::string& credential) {
    return complete_gateway_turn(config, done.device_id, done.turn_id, done.request, credential);
  }));
  return Ok();
}

bool is_due(const CloudOutbox& outbox, const std::string& key, std::uint64_t now) {
  auto it = outbox.retry.find(key);
  return it == outbox.retry.end() || it->second.next_attempt_unix <= now;
}

}  // namespace

DResult<std::uint64_t> flush_cloud_outbox(const CloudSyncConfig& config, CloudBridgeState& state) {
  const std::filesystem::path path = config.outbox_path;
  OV_ASSIGN_OR_RETURN(CloudOutbox outbox, load_cloud_outbox_for_change(path));
  // An empty outbox returns before the loop, so last_error keeps its old value. A pass that
  // delivers everything does reach the reset below.
  if (outbox.entries.empty()) return std::uint64_t{0};

  for (;;) {
    // The clock is taken anew each pass, so entries that were not due at the start can become due
    // during a long run of successful posts.
    std::uint64_t now = now_unix_seconds();
    std::size_t index = 0;
    std::string key;
    for (; index < outbox.entries.size(); ++index) {
      key = cloud_outbox_entry_key(outbox.entries[index]);
      // Entries still in back-off are skipped, so a later due entry can be sent before an earlier
      // one that is still waiting.
      if (is_due(outbox, key, now)) break;
    }
    if (index == outbox.entries.size()) {
      state.last_error.reset();
      return static_cast<std::uint64_t>(outbox.entries.size());
    }

    const CloudOutboxEntry& entry = outbox.entries[index];
    std::string kind(entry.kind());
    log::debug("Replaying cloud outbox entry", {log::field("outbox_entry_key", key), log::field("outbox_entry_kind", kind),
                                                log::field("pending_entries", outbox.entries.size())});
    auto replayed = replay_entry(config, state, entry);
    if (replayed) {
      // `entry` refers into the vector and is not used after this erase; key and kind are separate
      // copies.
      outbox.entries.erase(outbox.entries.begin() + static_cast<std::ptrdiff_t>(index));
      outbox.retry.erase(key);
      // Saved after each delivery, so a failure later in the pass cannot bring back an entry the
      // cloud already took.
      OV_TRY(save_cloud_outbox(path, outbox));
      log::debug("Cloud outbox replay succeeded",
                 {log::field("outbox_entry_key", key), log::field("outbox_entry_kind", kind),
                  log::field("pending_entries", outbox.entries.size())});
      continue;
    }

    auto previous = outbox.retry.find(key);
    // Counted the same way as queue_into_outbox: a record with 2 attempts becomes 3, so the next
    // try waits 120 s.
    std::uint32_t attempts = previous == outbox.retry.end() ? 1 : next_attempt_count(previous->second.attempts);
    std::uint64_t delay = outbox_backoff_seconds(attempts);
    std::string full_text = replayed.error().display();
    // The stored and logged text is cut to 200 characters and redacted, while the returned error
    // keeps the full text.
    std::string stored_text = redact_secret_like_text(truncate_text(full_text, 200));
    outbox.retry[key] = CloudOutboxRetryState{attempts, saturating_add(now, delay), now, stored_text};
    OV_TRY(save_cloud_outbox(path, outbox));
    log::warn("Cloud outbox replay failed", {log::field("outbox_entry_kind", kind), log::field("attempts", attempts),
                                             log::field("backoff_seconds", delay), log::field("detail", stored_text)});
    return Err(DaemonError::message("cloud outbox replay failed; retrying in " + std::to_string(delay) +
                                    "s: " + full_text));
  }
}

}  // namespace ov::cloud_link

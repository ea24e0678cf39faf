/*
 * Sends one turn's answer chunks to the cloud or gathers them into a held chunk, and later queues
 * that held chunk to the outbox. send_turn_chunk posts each chunk through
 * device_authenticated_cloud_call until a post fails. From then on the TurnChunkTarget's held slot
 * is set, so every later chunk is appended by hold_text instead of being posted.
 * queue_held_turn_chunk turns the held chunk into one outbox entry, stamped with the current Unix
 * time.
 */
#include "daemon/gateway/turn_chunks.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "common/time.hpp"
#include "daemon/cloud_link/authenticated_call.hpp"
#include "daemon/cloud_link/outbox_queue.hpp"
#include "daemon/cloud_link/replay_posts.hpp"

namespace ov::gateway {

namespace {

// Appends to the held chunk what fits under its size limit, up to the last whole character;
// once text was left out, nothing more is taken.
void hold_text(HeldTurnChunk& held, std::string_view text, const std::string& turn_id) {
  // Once text has been left out, later text is dropped too, so the held content stays a gap-free
  // prefix of the answer.
  if (held.full) return;
  std::string& content = held.request.content;
  // The inner min keeps the subtraction from wrapping when content is already at the limit. For
  // example, with 3 bytes of room left and 10 bytes offered, take starts at 3.
  std::size_t take = std::min(text.size(), kHeldTurnChunkMaxBytes - std::min(content.size(), kHeldTurnChunkMaxBytes));
  while (take > 0 && take < text.size() && (static_cast<unsigned char>(text[take]) & 0xC0) == 0x80) --take;
  content.append(text.substr(0, take));
  // Any shortfall, including one caused only by that back-off, marks the chunk full. The warning
  // is logged once, because the next call returns at the full check.
  if (take < text.size()) {
    held.full = true;
    log::warn("Held gateway turn chunk is full; later answer text is left out of its retry",
              {log::field("turn_id", turn_id), log::field("max_bytes", kHeldTurnChunkMaxBytes)});
  }
}

}  // namespace

ChunkDelivery send_turn_chunk(const TurnChunkTarget& target, cloud_messages::StreamGatewayTurnChunkRequest chunk) {
  if (target.held) {
    hold_text(*target.held, chunk.content, target.turn_id);
    // The held chunk keeps the sequence of the chunk that failed but takes each later final flag,
    // so it is final once the turn's last chunk joins it.
    target.held->request.is_final = chunk.is_final;
    return ChunkDelivery::Joined;
  }
  auto posted = cloud_link::device_authenticated_cloud_call(
      target.config, target.bridge, [&](const std::string& credential) {
        return cloud_link::post_gateway_turn_chunk(target.config, target.device_id, target.turn_id, chunk, credential);
      });
  if (posted) return ChunkDelivery::Posted;
  // The failed chunk becomes the held chunk with empty content, and its text then goes through
  // hold_text, so the size limit applies to it as well. The failed post's error text is kept for
  // the driver's retry messages.
  std::string text = std::move(chunk.content);
  chunk.content.clear();
  target.held = HeldTurnChunk{std::move(chunk), posted.error().display()};
  hold_text(*target.held, text, target.turn_id);
  return ChunkDelivery::Held;
}

DResult<void> queue_held_turn_chunk(const CloudSyncConfig& config, const std::string& device_id,
                                    const std::string& turn_id, const HeldTurnChunk& held) {
  cloud_link::CloudOutboxEntry entry{
      cloud_link::OutboxGatewayTurnChunk{now_unix_seconds(), device_id, turn_id, held.request}};
  OV_TRY(cloud_link::queue_cloud_outbox_entry(config.outbox_path, std::move(entry), config.max_outbox_entries));
  return Ok{};
}

}  // namespace ov::gateway

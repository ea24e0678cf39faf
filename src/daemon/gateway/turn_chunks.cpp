#include "daemon/gateway/turn_chunks.hpp"

#include "common/time.hpp"
#include "daemon/cloud_link/authenticated_call.hpp"
#include "daemon/cloud_link/outbox_queue.hpp"
#include "daemon/cloud_link/replay_posts.hpp"

namespace ov::gateway {

ChunkDelivery send_turn_chunk(const TurnChunkTarget& target, cloud_messages::StreamGatewayTurnChunkRequest chunk) {
  if (target.held) {
    target.held->request.content += chunk.content;
    target.held->request.is_final = chunk.is_final;
    return ChunkDelivery::Joined;
  }
  auto posted = cloud_link::device_authenticated_cloud_call(
      target.config, target.bridge, [&](const std::string& credential) {
        return cloud_link::post_gateway_turn_chunk(target.config, target.device_id, target.turn_id, chunk, credential);
      });
  if (posted) return ChunkDelivery::Posted;
  target.held = HeldTurnChunk{std::move(chunk), posted.error().display()};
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

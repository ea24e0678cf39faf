// A turn's answer chunks on their way to the cloud. Chunks must reach the cloud in order and
// the outbox keeps one chunk entry per turn, so once a chunk post fails that chunk is held:
// every later chunk of the turn is appended to it instead of being posted (the held chunk
// keeps its sequence and takes the later "final" flag), and the turn's driver queues the
// held chunk once, before anything that must follow it (the completion).
//
// A held chunk keeps at most kHeldTurnChunkMaxBytes of text, cut before a character, more
// than any model's answer: a runtime that streams without end into a cloud that refused a
// chunk never makes the daemon hold, queue or replay the endless rest. The first text left
// out is logged as a WARN.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "daemon/cloud_link/bridge_state.hpp"
#include "daemon/cloud_messages/gateway_output.hpp"
#include "daemon/core/config.hpp"
#include "daemon/core/error.hpp"

namespace ov::gateway {

inline constexpr std::size_t kHeldTurnChunkMaxBytes = std::size_t{1} << 20;

struct HeldTurnChunk {
  cloud_messages::StreamGatewayTurnChunkRequest request;
  std::string post_error;  // the failed post's error text
  bool full = false;       // text was left out at the size limit
};

// Where the turn's chunks go: the signed cloud calls of one device and turn.
struct TurnChunkTarget {
  const CloudSyncConfig& config;
  cloud_link::CloudBridgeState& bridge;
  const std::string& device_id;
  const std::string& turn_id;
  std::optional<HeldTurnChunk>& held;
};

enum class ChunkDelivery {
  Posted,  // the cloud took it
  Held,    // its post failed (after the credential rule): it is now the held chunk
  Joined,  // appended to the chunk held earlier, not posted
};

ChunkDelivery send_turn_chunk(const TurnChunkTarget& target, cloud_messages::StreamGatewayTurnChunkRequest chunk);

// Queues the held chunk as the turn's "gateway-turn-chunk" outbox entry.
DResult<void> queue_held_turn_chunk(const CloudSyncConfig& config, const std::string& device_id,
                                    const std::string& turn_id, const HeldTurnChunk& held);

}  // namespace ov::gateway

// One gateway turn as the work loop sees it: claim at most one queued chat turn, run it
// against the agent runtime, stream its chunks and post its completion.
//
// This build runs no gateway turns yet: it yields none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/core/config.hpp"
#include "daemon/core/error.hpp"

namespace ov::gateway {

// The loop logs the fields in this order.
struct CloudGatewayTurnOutcome {
  std::string turn_id;
  std::string session_id;
  std::string state;
  std::uint64_t streamed_chunks = 0;
  bool queued_for_retry = false;
};

// None without bootstrap state, before setup is complete, without a device id, or when
// nothing is queued.
DResult<std::optional<CloudGatewayTurnOutcome>> process_cloud_gateway_turn_once(
    const CloudSyncConfig& cloud, const std::string& state_path, const std::string& setup_root,
    const std::string& ostrel_cli_path, Seconds gateway_turn_timeout);

}  // namespace ov::gateway

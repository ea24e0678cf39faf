// One gateway turn as the work loop sees it: claim at most one queued chat turn, run it
// against the agent runtime, stream its chunks and post its completion.
//
// This build runs no gateway turns yet: it yields none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/cli_args.hpp"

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

// Where the agent runtime's runs API listens and its key, read from the environment at
// every turn (unset or not valid UTF-8 counts as unset; a set value is used as given).
struct RunsApiSettings {
  std::string base;  // the URL without trailing "/", ":" and the port
  std::string key;
};
RunsApiSettings read_runs_api_settings(const EnvLookup& env);

inline constexpr std::size_t kGatewayChunkBytes = 4096;

// The answer cut into consecutive pieces of at most `max_bytes` bytes, none ending inside a
// character; an empty answer gives none.
std::vector<std::string> split_answer_into_chunks(std::string_view answer, std::size_t max_bytes = kGatewayChunkBytes);

}  // namespace ov::gateway

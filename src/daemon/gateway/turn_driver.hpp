// One gateway turn as the work loop sees it: claim at most one queued chat turn, run it on the
// agent runtime's runs API (answer deltas streamed to the cloud as chunks, permission prompts
// relayed to the user) or, when that fails outside an approval flow, on its command-line
// program; then post the completion with the files the turn wrote, or fail the turn, leave it
// pending or put its report in the outbox. The bridge state is saved once, last.
//
// Chunks reach the cloud in order: once a chunk post fails, that chunk is held, later ones
// join it, and the held chunk is queued before the completion, which is then queued behind it
// instead of posted. A failed command-line run is a failed turn. No failure of the agent
// runtime is the call's error; failures to read the device's state, to claim, to queue in the
// outbox or to save the bridge state are.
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
#include "daemon/gateway/gateway_paths.hpp"
#include "daemon/gateway/runs_api.hpp"

namespace ov::gateway {

// The loop logs the fields in this order.
struct CloudGatewayTurnOutcome {
  std::string turn_id;
  std::string session_id;
  std::string state;
  std::uint64_t streamed_chunks = 0;
  bool queued_for_retry = false;
};

// What a turn reads besides its arguments; tests point it at fakes and shorten the waits.
struct GatewayTurnSeams {
  RunsApiSeams runs{};  // its clock is also the turn clock
  EnvLookup env = process_env;
  GatewayPaths paths{};
};

// None without bootstrap state, before setup is complete, without a device id, or when
// nothing is queued.
DResult<std::optional<CloudGatewayTurnOutcome>> process_cloud_gateway_turn_once_blocking(
    const CloudSyncConfig& cloud, const std::string& state_path, const std::string& setup_root,
    const std::string& ostrel_cli_path, Seconds gateway_turn_timeout, const GatewayTurnSeams& seams = {});

// The work loop's step: the blocking call with the device's own seams.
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

// The files a turn wrote into its cloud session's folder
// (<agent home>/.yelt_me_data/Sessions/<trimmed cloud session id>).
//
// A snapshot maps each regular file's path relative to the folder ("/"-joined, names decoded
// as lossy UTF-8) to its modification time in milliseconds and its size, in byte order of
// the path. The walk goes by directory descriptors and never follows a symbolic link, not
// even one that replaced a folder while it ran; links, devices, sockets and pipes are
// skipped, and any file-system error fails the whole capture. An unsafe or blank session id
// or a missing folder gives an empty snapshot; a folder that resolves outside the agent home
// fails with "resolved path escapes the Ostrel Home root".
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/cloud_messages/gateway_output.hpp"
#include "daemon/core/error.hpp"
#include "daemon/gateway/gateway_paths.hpp"

namespace ov::gateway {

struct SessionFileStamp {
  std::uint64_t modified_ms = 0;  // 0 when unreadable or before the epoch
  std::uint64_t size = 0;
  bool operator==(const SessionFileStamp&) const = default;
};

using GatewaySessionSnapshot = std::map<std::string, SessionFileStamp>;

DResult<GatewaySessionSnapshot> capture_gateway_session_file_snapshot_for_turn(std::string_view cloud_session_id,
                                                                               const GatewayPaths& paths);

// Adds the files under `dir` (itself not a symbolic link) with `prefix` before their paths.
DResult<void> collect_gateway_session_file_snapshot(const std::filesystem::path& dir, std::string_view prefix,
                                                    GatewaySessionSnapshot& snapshot);

// One generated file per entry of `after` that is new or whose time or size changed, in key
// order, with path ".yelt_me_data/Sessions/<trimmed id>/<relative path>".
std::vector<cloud_messages::CompleteGatewayTurnGeneratedFile> build_gateway_turn_generated_files(
    std::string_view cloud_session_id, const GatewaySessionSnapshot& before, const GatewaySessionSnapshot& after);

// The content type for the extension of the path's last component (ASCII case ignored);
// "application/octet-stream" for any other or none.
std::string gateway_file_content_type(std::string_view relative_path);

}  // namespace ov::gateway

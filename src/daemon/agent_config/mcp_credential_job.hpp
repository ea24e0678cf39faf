// The refresh-mcp-credential remote job's body: installs the managed MCP servers of the
// job's payload and returns the path of the managed manifest it wrote.
#pragma once

#include <filesystem>

#include "daemon/cloud_messages/remote_job.hpp"
#include "daemon/core/error.hpp"

namespace ov::agent_config {

DResult<std::filesystem::path> refresh_mcp_credential(const std::filesystem::path& setup_root,
                                                      const cloud_messages::CloudRemoteJob& job);

}  // namespace ov::agent_config

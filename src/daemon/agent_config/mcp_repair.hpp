// Keeping the managed MCP files in line with the managed manifest.
//
// The repair runs at the start of every sync cycle: for each required server of the
// manifest that has a skill it rewrites the system-prompt file (so that it always carries
// the required prompt) and the skill file from the manifest's copy. It creates nothing the
// manifest does not describe and deletes nothing; without a manifest it does nothing at
// all, and a malformed one is only logged.
//
// The stale removal ends every successful refresh job: it removes the files of servers the
// previous manifest listed and the new records do not, and the old skill files of kept
// servers whose skill was dropped or renamed. It only ever removes files inside the managed
// directories, by names derived from ids and usable skill names (a credential file from
// its server's id, never from a recorded path), and never a file that the new records,
// the manifest or the key use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon/agent_config/mcp_paths.hpp"
#include "daemon/agent_config/mcp_records.hpp"
#include "daemon/core/error.hpp"

namespace ov::agent_config {

struct ManagedMcpRepairOutcome {
  std::vector<std::string> updated_prompt_paths;  // in manifest order
  std::vector<std::string> updated_skill_paths;   // in manifest order
  bool manifest_loaded = false;                   // false for a missing or malformed manifest
  bool operator==(const ManagedMcpRepairOutcome&) const = default;
};

DResult<ManagedMcpRepairOutcome> repair_managed_mcp_prompt_and_skill(const std::filesystem::path& setup_root);

DResult<void> remove_stale_mcp_managed_artifacts(const ManagedMcpPlaces& places,
                                                 const std::optional<OstrelManagedMcpConfigManifest>& previous,
                                                 const std::vector<OstrelMcpServerFile>& new_records);

}  // namespace ov::agent_config

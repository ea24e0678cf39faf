/*
 * Builds the default tool input schema and reads the managed manifest, keeping the I/O error apart
 * from a parse error.
 */
#include "daemon/agent_config/mcp_records.hpp"

#include <nlohmann/json.hpp>

#include "common/json/record_file.hpp"

namespace ov::agent_config {

json::Value default_ostrel_mcp_input_schema() {
  return json::Value(nlohmann::json{{"type", "object"}, {"additionalProperties", false}});
}

Result<ManifestOnDisk, IoError> read_managed_mcp_manifest(const std::filesystem::path& path) {
  OV_ASSIGN_OR_RETURN(std::optional<std::string> text, json::read_utf8_file_if_present(path));
  // No text from the reader gives the empty ManifestOnDisk, which is distinct from a parse failure
  // held inside it.
  if (!text) return ManifestOnDisk{};
  return ManifestOnDisk(json::from_text<OstrelManagedMcpConfigManifest>(*text));
}

}  // namespace ov::agent_config

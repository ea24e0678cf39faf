/*
 * Loads, saves and clears the cloud bridge state file, and derives the bridges' device identity
 * from the bootstrap state together with that file. A missing record loads as the default state
 * and any loaded version is forced to 1; saves replace the file atomically with owner-only mode.
 */
#include "daemon/cloud_link/bridge_state.hpp"

#include "common/bootstrap_state.hpp"
#include "common/fs.hpp"
#include "common/json/record_file.hpp"
#include "common/text.hpp"

namespace ov::cloud_link {

DResult<CloudBridgeState> load_cloud_bridge_state(const std::filesystem::path& path) {
  OV_ASSIGN_OR_RETURN(auto state, (json::load_record_file<CloudBridgeState, DaemonError>(path)));
  if (!state) return CloudBridgeState{};
  // Whatever version was stored is overwritten, so a later save always writes 1.
  state->version = 1;
  return std::move(*state);
}

DResult<void> save_cloud_bridge_state(const std::filesystem::path& path, const CloudBridgeState& state) {
  auto written = fs::write_file_atomic(path, json::to_pretty(state), kBridgeStateMode, "json.tmp");
  if (!written) return Err(DaemonError(std::move(written).error()));
  return Ok{};
}

DResult<void> clear_device_credential(const CloudSyncConfig& config, CloudBridgeState& state) {
  // Both fields are reset before saving, so a failed save still leaves this in-memory copy without
  // the rejected credential.
  state.device_credential.reset();
  state.credential_header_name.reset();
  return save_cloud_bridge_state(config.bridge_state_path, state);
}

DResult<std::optional<CloudBridgeIdentity>> load_cloud_bridge_identity_state(const RuntimeDaemonConfig& config) {
  auto bootstrap = load_state(config.state_path);
  if (!bootstrap) return Err(DaemonError(std::move(bootstrap).error()));
  if (!bootstrap.value() || !bootstrap.value()->setup_complete || !config.cloud) {
    return std::optional<CloudBridgeIdentity>{};
  }
  OV_ASSIGN_OR_RETURN(CloudBridgeState state, load_cloud_bridge_state(config.cloud->bridge_state_path));
  // A whitespace-only id counts as missing, but a non-blank id is returned untrimmed.
  if (!state.device_id || trim_unicode_white_space(*state.device_id).empty()) {
    return std::optional<CloudBridgeIdentity>{};
  }
  std::string id = *state.device_id;
  return std::optional<CloudBridgeIdentity>(CloudBridgeIdentity{std::move(id), std::move(state)});
}

}  // namespace ov::cloud_link

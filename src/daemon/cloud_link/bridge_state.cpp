#include "daemon/cloud_link/bridge_state.hpp"

#include <sys/stat.h>

#include "common/bootstrap_state.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"

namespace ov::cloud_link {

DResult<CloudBridgeState> load_cloud_bridge_state(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return CloudBridgeState{};
  auto text = fs::read_file(path);
  if (!text) return Err(DaemonError(std::move(text).error()));
  if (!json::is_valid_utf8(text.value())) {
    return Err(DaemonError(IoError::other("stream did not contain valid UTF-8")));
  }
  auto state = json::from_text<CloudBridgeState>(text.value());
  if (!state) return Err(DaemonError(std::move(state).error()));
  state->version = 1;
  return std::move(state).value();
}

DResult<void> save_cloud_bridge_state(const std::filesystem::path& path, const CloudBridgeState& state) {
  auto written = fs::write_file_atomic(path, json::to_pretty(state), kBridgeStateMode, "json.tmp");
  if (!written) return Err(DaemonError(std::move(written).error()));
  return Ok{};
}

DResult<void> clear_device_credential(const CloudSyncConfig& config, CloudBridgeState& state) {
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
  if (!state.device_id || trim_unicode_white_space(*state.device_id).empty()) {
    return std::optional<CloudBridgeIdentity>{};
  }
  std::string id = *state.device_id;
  return std::optional<CloudBridgeIdentity>(CloudBridgeIdentity{std::move(id), std::move(state)});
}

}  // namespace ov::cloud_link

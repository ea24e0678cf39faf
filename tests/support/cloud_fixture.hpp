// Daemon-side set-up for tests that talk to the fake cloud: a cloud configuration pointing
// at it with its bridge state under a test directory, and the bridge state of a device that
// registered with it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "daemon/cloud_link/bridge_state.hpp"
#include "daemon/core/config.hpp"
#include "support/fake_cloud.hpp"

namespace ov::test {

// Base URL of `cloud`, its access key, bridge state and outbox under `state_dir`, 5 s time-out.
inline CloudSyncConfig fake_cloud_config(const FakeCloud& cloud, const std::filesystem::path& state_dir) {
  CloudSyncConfig config;
  config.api_base_url = cloud.base_url();
  config.prototype_access_key = "test-access-key";
  config.bridge_state_path = (state_dir / "runtime" / "cloud-bridge-state.json").string();
  config.outbox_path = (state_dir / "runtime" / "cloud-outbox.json").string();
  config.request_timeout = Seconds(5);
  return config;
}

// Device id, claim token and exchange path as `cloud` hands them out, and `credential`.
inline cloud_link::CloudBridgeState registered_bridge_state(const FakeCloud& cloud,
                                                            std::optional<std::string> credential) {
  cloud_link::CloudBridgeState state;
  state.device_id = cloud.device_id();
  state.claim_token = cloud.claim_token();
  state.credential_exchange_path = cloud.exchange_path();
  if (credential) state.credential_header_name = "X-Yelt-Device-Credential";
  state.device_credential = std::move(credential);
  return state;
}

}  // namespace ov::test

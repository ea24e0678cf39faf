// Daemon-side set-up for tests that talk to the fake cloud: a cloud configuration pointing
// at it with its bridge state under a test directory, the bridge state of a device that
// registered with it, and the files and options of the built program in loop mode.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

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

// Writes a bootstrap state file at `path` for a device whose setup is complete.
inline void write_completed_bootstrap_state(const std::filesystem::path& path) {
  std::ofstream(path) << "{\"version\":1,\"device\":{\"hostname\":\"ostrel-box\",\"hardware_model\":\"pi5\","
                         "\"serial_number\":\"SN-42\",\"primary_mac\":null,\"supported\":true},\"provisioning\":"
                         "\"connected\",\"wifi\":{\"ssid\":null,\"hidden\":false,\"country\":null,\"ip_address\":null,"
                         "\"last_error\":null},\"setup_complete\":true,\"created_at_unix\":1,\"updated_at_unix\":2}";
}

// The command line of the built program at `program` in loop mode against `cloud`: every
// state file under `dir` (bootstrap-state.json, runtime/cloud-bridge-state.json, ...), the
// setup root dir/setup and the service-manager program `systemctl`.
inline std::vector<std::string> loop_program_args(const std::string& program, const FakeCloud& cloud,
                                                  const std::filesystem::path& dir, const std::string& systemctl) {
  return {program,
          "--cloud-api-base-url", cloud.base_url(),
          "--cloud-prototype-access-key", "test-access-key",
          "--cloud-state-path", (dir / "runtime" / "cloud-bridge-state.json").string(),
          "--cloud-outbox-path", (dir / "runtime" / "cloud-outbox.json").string(),
          "--state-path", (dir / "bootstrap-state.json").string(),
          "--setup-root", (dir / "setup").string(),
          "--history-path", (dir / "runtime" / "health-history.json").string(),
          "--update-status-path", (dir / "runtime" / "update-status.json").string(),
          "--systemctl-bin", systemctl};
}

}  // namespace ov::test

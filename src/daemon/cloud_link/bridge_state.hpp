// The cloud bridge state file: the device's cloud identity (registration reply, claim token
// and exchange path, device credential), the times of the last registration and telemetry
// attempts and the last cloud error.
//
// Pretty JSON with all 14 keys always written in declared order (an absent value as null).
// It holds the credential, the claim token and the claim code, so it is written with mode
// 0600, through the atomic replace (temp sibling "*.json.tmp", renamed over the file).
// Loading: a path whose metadata cannot be read gives the default state (version 1, all
// else absent); a file that cannot be read, or is not UTF-8, is an I/O error; one that is
// not a valid record (object or 14-element array form, "version" required) a JSON error.
// The loaded version is always 1. Each task loads its own copy; saves from several threads
// (the loop and both bridges refreshing the credential at once) run one after another, and
// the last save wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "common/json/record.hpp"
#include "daemon/core/config.hpp"
#include "daemon/core/error.hpp"

namespace ov::cloud_link {

inline constexpr mode_t kBridgeStateMode = 0600;

struct CloudBridgeState {
  std::uint16_t version = 1;
  std::optional<std::string> device_id;
  std::optional<std::string> device_name;
  std::optional<std::string> claim_code;
  std::optional<std::string> claim_state;
  std::optional<std::string> claim_token;
  std::optional<std::string> credential_exchange_path;
  std::optional<std::string> device_credential;
  std::optional<std::string> credential_header_name;
  std::optional<std::uint64_t> registered_at_unix;
  std::optional<std::uint64_t> last_registration_attempt_unix;
  std::optional<std::uint64_t> last_telemetry_attempt_unix;
  std::optional<std::uint64_t> last_telemetry_accepted_unix;
  std::optional<std::string> last_error;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = CloudBridgeState;
    constexpr auto o = Read::optional;
    constexpr auto n = Absent::null;
    return record("CloudBridgeState", field("version", &S::version),
                  field("device_id", &S::device_id, o, n), field("device_name", &S::device_name, o, n),
                  field("claim_code", &S::claim_code, o, n), field("claim_state", &S::claim_state, o, n),
                  field("claim_token", &S::claim_token, o, n),
                  field("credential_exchange_path", &S::credential_exchange_path, o, n),
                  field("device_credential", &S::device_credential, o, n),
                  field("credential_header_name", &S::credential_header_name, o, n),
                  field("registered_at_unix", &S::registered_at_unix, o, n),
                  field("last_registration_attempt_unix", &S::last_registration_attempt_unix, o, n),
                  field("last_telemetry_attempt_unix", &S::last_telemetry_attempt_unix, o, n),
                  field("last_telemetry_accepted_unix", &S::last_telemetry_accepted_unix, o, n),
                  field("last_error", &S::last_error, o, n));
  }
  bool operator==(const CloudBridgeState&) const = default;
};

DResult<CloudBridgeState> load_cloud_bridge_state(const std::filesystem::path& path);
DResult<void> save_cloud_bridge_state(const std::filesystem::path& path, const CloudBridgeState& state);

// Drops the credential and its header name and saves the state to the configured path.
DResult<void> clear_device_credential(const CloudSyncConfig& config, CloudBridgeState& state);

struct CloudBridgeIdentity {
  std::string device_id;  // as stored, untrimmed
  CloudBridgeState state;
  bool operator==(const CloudBridgeIdentity&) const = default;
};

// For the shell and file bridges: none without a bootstrap state, without its setup flag,
// without a cloud configuration or without a device id (blank counts as none). Bootstrap
// read errors come back as the device-state case, bridge state errors unchanged.
DResult<std::optional<CloudBridgeIdentity>> load_cloud_bridge_identity_state(const RuntimeDaemonConfig& config);

}  // namespace ov::cloud_link

// Joining the cloud: the unsigned registration (authorised by the prototype access key)
// and the unsigned claim-token exchange that yields the device credential.
//
// Safety rules on the replies: the exchange path that registration names must begin with
// "/" or be a full URL on the configured cloud's scheme, host and port, and neither the
// claim token nor the credential may hold CR, LF or NUL (they end up in headers and
// files); a reply that breaks them is a decode failure and nothing of it is kept. The
// exchange checks the stored path again before it sends the token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/cloud_link/bridge_state.hpp"
#include "daemon/cloud_messages/network_gpio.hpp"
#include "daemon/cloud_messages/registration.hpp"
#include "daemon/core/config.hpp"
#include "daemon/core/error.hpp"
#include "provisioner/install_plan.hpp"

namespace ov::cloud_link {

// What the sync cycle gathers for registration.
struct CloudRegistrationPayload {
  std::string serial_number;
  std::string device_name;
  std::string firmware_version;
  std::string ostrel_version;
  std::string model_provider;
  std::vector<cloud_messages::DeviceNetworkAddress> network_addresses;
  std::optional<std::string> site;
  std::optional<std::string> local_address;
  std::uint32_t gateway_count = 0;
};

// POST /api/v1/devices/register. Every failure is a message error (the HTTP status is not
// kept, so a refused access key starts no credential refresh). Changes no state.
DResult<cloud_messages::DeviceRegistrationResponse> post_register_device(const CloudSyncConfig& config,
                                                                         const CloudRegistrationPayload& payload);

// Trades the stored claim token for a credential. False, with no request, when the token
// or the exchange path is absent; false when the cloud answers 401 or 403 (state
// untouched). On success stores the credential and header name as received, sets
// claim_state "claimed", clears last_error, saves the state and returns true (a failed
// save is returned; the copy in memory keeps the credential).
DResult<bool> exchange_device_credential_if_possible(const CloudSyncConfig& config, CloudBridgeState& state);

// The install plan's device name when a plan is given and its name is present and not
// blank (trimmed), else the stored device name as it is (even empty), else `fallback`.
std::string runtime_device_name(std::string_view fallback, const provisioner::InstallPlan* install_plan,
                                const CloudBridgeState& state);

// Why `path` (a stored or announced exchange path) may not receive the claim token, or
// none when it is "/..." or a URL on the same scheme, host and port as `base_url`.
std::optional<std::string> exchange_path_refusal(std::string_view base_url, std::string_view path);

}  // namespace ov::cloud_link

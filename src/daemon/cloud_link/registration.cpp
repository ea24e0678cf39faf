/*
 * Talks to the cloud before the device holds a credential: it registers with the access key and
 * trades a claim token for a credential. Both calls go through post_json_unsigned, which
 * serializes the request, POSTs it, rejects status 400 and up, and decodes the reply. Each reply
 * value that later reaches a URL, header or file is checked first. exchange_path_refusal is
 * applied to the announced path and again to the stored one before the token is sent.
 * runtime_device_name only chooses which name to report.
 */
#include "daemon/cloud_link/registration.hpp"

#include "common/text.hpp"
#include "daemon/cloud_link/signed_request.hpp"

namespace ov::cloud_link {

namespace {

using cloud_messages::DeviceCredentialExchangeRequest;
using cloud_messages::DeviceCredentialExchangeResponse;
using cloud_messages::DeviceRegistrationRequest;
using cloud_messages::DeviceRegistrationResponse;

bool holds_header_breaker(std::string_view text) {
  // The length 3 keeps the NUL in the set. Built from the literal alone, the view would end at the
  // NUL and match only CR and LF.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// One unsigned cloud POST; the reply below 400 decoded as `Reply`.
template <class Reply, class Record>
CloudResult<Reply> post_json_unsigned(const CloudSyncConfig& config, const std::string& url, const Record& record,
                                      const std::string* access_key) {
  OV_ASSIGN_OR_RETURN(std::string body, serialize_cloud_request_body(record, url));
  auto outcome = send_cloud_post(config, url, unsigned_request_headers(access_key), std::move(body));
  OV_ASSIGN_OR_RETURN(HttpResponse reply, check_cloud_response(std::move(outcome), url));
  return decode_cloud_response<Reply>(reply, url);
}

std::string exchange_path_text(std::string_view path) {
  return "cloud credential exchange path " + std::string(path) + " is not on the configured cloud address";
}

}  // namespace

std::optional<std::string> exchange_path_refusal(std::string_view base_url, std::string_view path) {
  // A path starting with "/" is accepted without parsing. Any other form that is not an http or
  // https URL, such as a bare relative name, falls through to the refusal.
  if (path.starts_with("/")) return std::nullopt;
  if (path.starts_with("http://") || path.starts_with("https://")) {
    auto announced = parse_url_origin(path);
    auto configured = parse_url_origin(base_url);
    // An origin that fails to parse, on either side, also ends in the refusal.
    if (announced && configured && announced.value() == configured.value()) return std::nullopt;
  }
  return exchange_path_text(path);
}

DResult<DeviceRegistrationResponse> post_register_device(const CloudSyncConfig& config,
                                                         const CloudRegistrationPayload& payload) {
  DeviceRegistrationRequest request;
  request.serial_number = payload.serial_number;
  request.device_name = payload.device_name;
  request.site = payload.site;
  request.firmware_version = payload.firmware_version;
  request.ostrel_version = payload.ostrel_version;
  request.model_provider = payload.model_provider;
  request.gateway_count = static_cast<std::int32_t>(payload.gateway_count);
  request.local_address = payload.local_address;
  request.network_addresses = payload.network_addresses;  // an empty list leaves the key out

  std::string url = cloud_endpoint_url(config.api_base_url, "/api/v1/devices/register");
  auto reply = post_json_unsigned<DeviceRegistrationResponse>(config, url, request, &config.prototype_access_key);
  if (!reply) return Err(reply.error().to_daemon_error());
  // The path is checked before the token. A reply that fails either check is reported as a decode
  // error on the register URL.
  if (auto refused = exchange_path_refusal(config.api_base_url, reply->credential_exchange_path)) {
    return Err(cloud_decode_error(url, *refused).to_daemon_error());
  }
  if (holds_header_breaker(reply->claim_token)) {
    return Err(cloud_decode_error(url, "claimToken holds a carriage return, line feed or NUL").to_daemon_error());
  }
  return std::move(reply).value();
}

DResult<bool> exchange_device_credential_if_possible(const CloudSyncConfig& config, CloudBridgeState& state) {
  if (!state.claim_token || !state.credential_exchange_path) return false;
  const std::string& path = *state.credential_exchange_path;
  // A stored path that no longer passes, for example after the configured base URL changed, is an
  // error rather than false, and no request is made.
  if (auto refused = exchange_path_refusal(config.api_base_url, path)) return Err(DaemonError::message(*refused));

  std::string url = cloud_endpoint_url(config.api_base_url, path);
  auto reply = post_json_unsigned<DeviceCredentialExchangeResponse>(
      config, url, DeviceCredentialExchangeRequest{*state.claim_token}, nullptr);
  if (!reply) {
    if (reply.error().is_credential_rejection()) return false;
    return Err(reply.error().to_daemon_error());
  }
  // Checked before anything is assigned, so a bad credential never reaches the state or the saved
  // file.
  if (holds_header_breaker(reply->device_credential)) {
    return Err(
        cloud_decode_error(url, "deviceCredential holds a carriage return, line feed or NUL").to_daemon_error());
  }
  state.device_credential = std::move(reply->device_credential);
  state.credential_header_name = std::move(reply->credential_header_name);
  state.claim_state = "claimed";
  state.last_error.reset();
  OV_TRY(save_cloud_bridge_state(config.bridge_state_path, state));
  return true;
}

std::string runtime_device_name(std::string_view fallback, const provisioner::InstallPlan* install_plan,
                                const CloudBridgeState& state) {
  if (install_plan && install_plan->device_name) {
    std::string_view trimmed = trim_unicode_white_space(*install_plan->device_name);
    // A name made only of white space falls through to the stored name. A padded name is returned
    // trimmed, so " Lab 2 " becomes "Lab 2".
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (state.device_name) return *state.device_name;
  return std::string(fallback);
}

}  // namespace ov::cloud_link

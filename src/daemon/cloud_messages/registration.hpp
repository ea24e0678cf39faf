// First contact with the cloud: the registration and the claim-token exchange. The two
// requests are only sent (compact writer), the two replies only read (stream reader);
// every reply field is a required text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/cloud_messages/network_gpio.hpp"
#include "daemon/cloud_messages/operations.hpp"

namespace ov::cloud_messages {

// POST /api/v1/devices/register
struct DeviceRegistrationRequest {
  std::string serial_number;
  std::string device_name;
  // Written as null when none, whereas networkAddresses below is dropped when empty; a reader
  // would tell the two cases apart differently.
  std::optional<std::string> site;  // null when none
  std::string firmware_version;
  std::string ostrel_version;
  std::string model_provider;
  // Defaults to 0 and is always written as a number.
  std::int32_t gateway_count = 0;
  std::optional<std::string> local_address;  // null when none
  // Left out when empty: the request never carries an empty list.
  std::vector<DeviceNetworkAddress> network_addresses;

  // Compact writer only: there is no pretty writer or reader, so unlike the kQueuedOps telemetry
  // records this request cannot be stored and read back.
  static constexpr Op cloud_ops = Op::compact;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = DeviceRegistrationRequest;
    // Read::defaulted on networkAddresses means a reader would fill in an empty list when the key
    // is absent, matching how an empty list is omitted on writing.
    return record("DeviceRegistrationRequest", field("serialNumber", &S::serial_number),
                  field("deviceName", &S::device_name),
                  field("site", &S::site, Read::optional, Absent::null),
                  field("firmwareVersion", &S::firmware_version),
                  field("ostrelVersion", &S::ostrel_version),
                  field("modelProvider", &S::model_provider),
                  field("gatewayCount", &S::gateway_count),
                  field("localAddress", &S::local_address, Read::optional, Absent::null),
                  field("networkAddresses", &S::network_addresses, Read::defaulted,
                        Absent::omitted_when_empty));
  }
  // Compares every member, the optionals and the address list included.
  bool operator==(const DeviceRegistrationRequest&) const = default;
};

// The claim_token here is what DeviceCredentialExchangeRequest carries, and
// credential_exchange_path is where that request is posted, so this reply must be read before the
// exchange can start.
struct DeviceRegistrationResponse {
  std::string device_id;
  std::string device_name;
  std::string claim_code;
  std::string claim_state;
  std::string registered_at_iso;
  std::string claim_token;
  std::string credential_exchange_path;

  // Stream reader only: the reply is read as it arrives and has no writer, so it cannot be written
  // out again from this record.
  static constexpr Op cloud_ops = Op::stream;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = DeviceRegistrationResponse;
    return record("DeviceRegistrationResponse", field("deviceId", &S::device_id),
                  field("deviceName", &S::device_name), field("claimCode", &S::claim_code),
                  field("claimState", &S::claim_state),
                  field("registeredAtIso", &S::registered_at_iso),
                  field("claimToken", &S::claim_token),
                  field("credentialExchangePath", &S::credential_exchange_path));
  }
  bool operator==(const DeviceRegistrationResponse&) const = default;
};

// POST to the registration reply's credentialExchangePath.
struct DeviceCredentialExchangeRequest {
  // The claim_token text from DeviceRegistrationResponse; nothing here checks that it is
  // non-empty.
  std::string claim_token;

  static constexpr Op cloud_ops = Op::compact;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = DeviceCredentialExchangeRequest;
    return record("DeviceCredentialExchangeRequest", field("claimToken", &S::claim_token));
  }
  bool operator==(const DeviceCredentialExchangeRequest&) const = default;
};

// Every field is a required text, so a reply that leaves one out does not read into this record.
struct DeviceCredentialExchangeResponse {
  std::string device_id;
  std::string device_credential;
  std::string credential_header_name;
  std::string issued_at_iso;

  // Stream reader only, as with the registration reply; nothing writes this record.
  static constexpr Op cloud_ops = Op::stream;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = DeviceCredentialExchangeResponse;
    return record("DeviceCredentialExchangeResponse", field("deviceId", &S::device_id),
                  field("deviceCredential", &S::device_credential),
                  field("credentialHeaderName", &S::credential_header_name),
                  field("issuedAtIso", &S::issued_at_iso));
  }
  bool operator==(const DeviceCredentialExchangeResponse&) const = default;
};

}  // namespace ov::cloud_messages

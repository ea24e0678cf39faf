// The latest update check, carried in the telemetry request as `latestUpdate`: compact and
// pretty writers and the buffered reader, through the telemetry request's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/cloud_messages/operations.hpp"

namespace ov::cloud_messages {

struct DeviceTelemetryUpdateComponent {
  std::string component;
  std::optional<std::string> current_version;  // null when none
  std::optional<std::string> latest_version;   // null when none
  bool available = false;
  std::optional<std::string> integrity;  // null when none

  static constexpr Op cloud_ops = kQueuedOps;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = DeviceTelemetryUpdateComponent;
    return record("DeviceTelemetryUpdateComponent", field("component", &S::component),
                  field("currentVersion", &S::current_version, Read::optional, Absent::null),
                  field("latestVersion", &S::latest_version, Read::optional, Absent::null),
                  field("available", &S::available),
                  field("integrity", &S::integrity, Read::optional, Absent::null));
  }
  bool operator==(const DeviceTelemetryUpdateComponent&) const = default;
};

struct DeviceTelemetryUpdateSummary {
  std::optional<std::uint64_t> checked_at_unix;  // null when none
  std::string status;
  std::string summary;
  std::uint64_t available_update_count = 0;
  std::optional<std::string> manifest_trust;  // left out when none
  std::optional<std::string> signing_key_id;  // left out when none
  std::optional<std::string> trust_summary;   // left out when none
  std::vector<DeviceTelemetryUpdateComponent> components;  // always written
  std::vector<std::string> warnings;                       // always written

  static constexpr Op cloud_ops = kQueuedOps;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = DeviceTelemetryUpdateSummary;
    return record("DeviceTelemetryUpdateSummary",
                  field("checkedAtUnix", &S::checked_at_unix, Read::optional, Absent::null),
                  field("status", &S::status), field("summary", &S::summary),
                  field("availableUpdateCount", &S::available_update_count),
                  field("manifestTrust", &S::manifest_trust, Read::optional, Absent::omitted),
                  field("signingKeyId", &S::signing_key_id, Read::optional, Absent::omitted),
                  field("trustSummary", &S::trust_summary, Read::optional, Absent::omitted),
                  field("components", &S::components), field("warnings", &S::warnings));
  }
  bool operator==(const DeviceTelemetryUpdateSummary&) const = default;
};

}  // namespace ov::cloud_messages

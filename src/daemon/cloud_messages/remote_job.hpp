// Remote jobs: the claimed job (reply of .../jobs/claim-next and of .../jobs/{jobId}/
// device-status, stream reader only), the job's terminal report and the support-bundle
// upload (compact and pretty writers and buffered reader; outbox kinds "job-status" and
// "support-bundle").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json/value.hpp"
#include "daemon/cloud_messages/operations.hpp"

namespace ov::cloud_messages {

struct CloudRemoteJob {
  std::string id;
  std::string device_id;
  std::string action_kind;
  std::string state;
  std::int32_t progress_percent = 0;  // not checked against 0..100
  std::string created_at_iso;
  std::string updated_at_iso;
  std::string summary;
  // Any JSON value but null; null or absent means no payload. May be left off the end of
  // the array form.
  std::optional<json::Value> payload;

  static constexpr Op cloud_ops = Op::stream;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = CloudRemoteJob;
    return record("CloudRemoteJob", field("id", &S::id), field("deviceId", &S::device_id),
                  field("actionKind", &S::action_kind), field("state", &S::state),
                  field("progressPercent", &S::progress_percent),
                  field("createdAtIso", &S::created_at_iso),
                  field("updatedAtIso", &S::updated_at_iso), field("summary", &S::summary),
                  field("payload", &S::payload, Read::optional))
        .min_array(8);
  }
  bool operator==(const CloudRemoteJob&) const = default;
};

struct DeviceJobUpdateRequest {
  // "succeeded" or "failed" as the device reports them (see vocabulary.hpp).
  std::string state;
  std::int32_t progress_percent = 0;
  std::string summary;
  std::optional<std::string> ostrel_session_id;  // left out when none, never null

  static constexpr Op cloud_ops = kQueuedOps;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = DeviceJobUpdateRequest;
    return record("DeviceJobUpdateRequest", field("state", &S::state),
                  field("progressPercent", &S::progress_percent),
                  field("summary", &S::summary),
                  field("ostrelSessionId", &S::ostrel_session_id, Read::optional,
                        Absent::omitted));
  }
  bool operator==(const DeviceJobUpdateRequest&) const = default;
};

struct SupportBundleIngestRequest {
  std::optional<std::string> job_id;        // null when none
  std::optional<std::string> file_name;     // null when none
  std::optional<std::string> content_type;  // null when none
  // The bundle document as JSON text, sent as one string (never as a nested object).
  std::string artifact_json;

  static constexpr Op cloud_ops = kQueuedOps;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = SupportBundleIngestRequest;
    return record("SupportBundleIngestRequest",
                  field("jobId", &S::job_id, Read::optional, Absent::null),
                  field("fileName", &S::file_name, Read::optional, Absent::null),
                  field("contentType", &S::content_type, Read::optional, Absent::null),
                  field("artifactJson", &S::artifact_json));
  }
  bool operator==(const SupportBundleIngestRequest&) const = default;
};

}  // namespace ov::cloud_messages

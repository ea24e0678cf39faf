// The cloud outbox: the durable queue of cloud reports that could not be delivered.
//
// One JSON file holds the queue (`entries`, oldest first) and one retry record per entry key
// (`retry`, ordered by key). `load_cloud_outbox` reads the whole file with the strict record
// reader (a missing file is the empty outbox; anything unreadable is an error and nothing is
// salvaged; retry records of no entry are dropped); `save_cloud_outbox` replaces it atomically
// in its fixed pretty layout (two-space indent, no final line feed).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json/record.hpp"
#include "daemon/cloud_messages/gateway_output.hpp"
#include "daemon/cloud_messages/remote_job.hpp"
#include "daemon/cloud_messages/telemetry.hpp"
#include "daemon/core/error.hpp"

namespace ov::cloud_link {

// The five kinds of queued report; each keeps the request exactly as it was to be posted.
struct OutboxTelemetry {
  static constexpr std::string_view json_tag = "telemetry";
  std::uint64_t queued_at_unix = 0;
  std::string device_id;
  cloud_messages::DeviceTelemetryIngestRequest request;
  static constexpr auto json_fields() {
    using S = OutboxTelemetry;
    return json::record("Telemetry", json::field("queued_at_unix", &S::queued_at_unix),
                        json::field("device_id", &S::device_id), json::field("request", &S::request));
  }
};
struct OutboxJobStatus {
  static constexpr std::string_view json_tag = "job-status";
  std::uint64_t queued_at_unix = 0;
  std::string device_id;
  std::string job_id;
  cloud_messages::DeviceJobUpdateRequest request;
  static constexpr auto json_fields() {
    using S = OutboxJobStatus;
    return json::record("JobStatus", json::field("queued_at_unix", &S::queued_at_unix),
                        json::field("device_id", &S::device_id), json::field("job_id", &S::job_id),
                        json::field("request", &S::request));
  }
};
struct OutboxSupportBundle {
  static constexpr std::string_view json_tag = "support-bundle";
  std::uint64_t queued_at_unix = 0;
  std::string device_id;
  cloud_messages::SupportBundleIngestRequest request;
  static constexpr auto json_fields() {
    using S = OutboxSupportBundle;
    return json::record("SupportBundle", json::field("queued_at_unix", &S::queued_at_unix),
                        json::field("device_id", &S::device_id), json::field("request", &S::request));
  }
};
struct OutboxGatewayTurnChunk {
  static constexpr std::string_view json_tag = "gateway-turn-chunk";
  std::uint64_t queued_at_unix = 0;
  std::string device_id;
  std::string turn_id;
  cloud_messages::StreamGatewayTurnChunkRequest request;
  static constexpr auto json_fields() {
    using S = OutboxGatewayTurnChunk;
    return json::record("GatewayTurnChunk", json::field("queued_at_unix", &S::queued_at_unix),
                        json::field("device_id", &S::device_id), json::field("turn_id", &S::turn_id),
                        json::field("request", &S::request));
  }
};
struct OutboxGatewayTurnComplete {
  static constexpr std::string_view json_tag = "gateway-turn-complete";
  std::uint64_t queued_at_unix = 0;
  std::string device_id;
  std::string turn_id;
  cloud_messages::CompleteGatewayTurnRequest request;
  static constexpr auto json_fields() {
    using S = OutboxGatewayTurnComplete;
    return json::record("GatewayTurnComplete", json::field("queued_at_unix", &S::queued_at_unix),
                        json::field("device_id", &S::device_id), json::field("turn_id", &S::turn_id),
                        json::field("request", &S::request));
  }
};
struct CloudOutboxEntry {
  using Telemetry = OutboxTelemetry;
  using JobStatus = OutboxJobStatus;
  using SupportBundle = OutboxSupportBundle;
  using GatewayTurnChunk = OutboxGatewayTurnChunk;
  using GatewayTurnComplete = OutboxGatewayTurnComplete;
  using Variant = std::variant<Telemetry, JobStatus, SupportBundle, GatewayTurnChunk, GatewayTurnComplete>;

  Variant value;

  // "telemetry", "job-status", "support-bundle", "gateway-turn-chunk", "gateway-turn-complete".
  std::string_view kind() const;
  const std::string& device_id() const;

  // An object whose `kind` (anywhere in it) names the variant, or an array whose first
  // element is the tag and whose others are the variant's fields in order.
  static constexpr auto json_tagged() { return json::tagged("CloudOutboxEntry", "kind", &CloudOutboxEntry::value); }
};

struct CloudOutboxRetryState {
  std::uint32_t attempts = 0;
  std::uint64_t next_attempt_unix = 0;
  std::uint64_t last_attempt_unix = 0;
  std::optional<std::string> last_error;
  bool operator==(const CloudOutboxRetryState&) const = default;

  static constexpr auto json_fields() {
    using S = CloudOutboxRetryState;
    return json::record("CloudOutboxRetryState", json::field("attempts", &S::attempts),
                        json::field("nextAttemptUnix", &S::next_attempt_unix),
                        json::field("lastAttemptUnix", &S::last_attempt_unix),
                        json::field("lastError", &S::last_error, json::Read::optional, json::Absent::null));
  }
};

struct CloudOutbox {
  std::uint16_t version = 1;
  std::vector<CloudOutboxEntry> entries;
  std::map<std::string, CloudOutboxRetryState> retry;  // byte-wise key order

  static constexpr auto json_fields() {
    using S = CloudOutbox;
    return json::record("CloudOutbox", json::field("version", &S::version), json::field("entries", &S::entries),
                        json::field("retry", &S::retry, json::Read::defaulted));
  }
};

// "telemetry:{device}", "job-status:{device}:{job}", "support-bundle:{device}:{jobId or ''}",
// "gateway-turn-chunk:{device}:{turn}", "gateway-turn-complete:{device}:{turn}".
std::string cloud_outbox_entry_key(const CloudOutboxEntry& entry);

// The file's exact text.
std::string write_cloud_outbox_text(const CloudOutbox& outbox);
// Reads a whole document (no orphan clean-up, version as written).
Result<CloudOutbox, json::JsonError> read_cloud_outbox_text(std::string_view text);

DResult<CloudOutbox> load_cloud_outbox(const std::filesystem::path& path);
DResult<void> save_cloud_outbox(const std::filesystem::path& path, const CloudOutbox& outbox);

// Removes every retry record whose key is the key of no entry.
void drop_orphan_retry_records(CloudOutbox& outbox);

}  // namespace ov::cloud_link

// What a gateway turn sends back: answer chunks (POST .../gateway-turns/{turnId}/chunks)
// and the completion with its generated files (POST .../gateway-turns/{turnId}/complete).
// Each has the compact writer (body), the pretty writer (outbox entry of kind
// "gateway-turn-chunk" or "gateway-turn-complete") and the buffered reader. Nothing is
// ever written as null. Copying a completion copies its files and choices.
// OstrelSessionSyncRequest links a cloud chat session to the agent session that answered it
// (POST .../ostrel/sessions/sync); it is never queued, so it has the compact writer only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/cloud_messages/operations.hpp"

namespace ov::cloud_messages {

struct StreamGatewayTurnChunkRequest {
  std::string content;
  std::int32_t sequence = 0;  // from 0 within the turn's answer
  bool is_final = false;

  static constexpr Op cloud_ops = kQueuedOps;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = StreamGatewayTurnChunkRequest;
    return record("StreamGatewayTurnChunkRequest", field("content", &S::content),
                  field("sequence", &S::sequence), field("isFinal", &S::is_final));
  }
  bool operator==(const StreamGatewayTurnChunkRequest&) const = default;
};

struct CompleteGatewayTurnGeneratedFile {
  std::string path;
  std::optional<std::string> content_type;  // left out when none
  std::optional<std::uint64_t> byte_count;  // left out when none

  static constexpr Op cloud_ops = kQueuedOps;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = CompleteGatewayTurnGeneratedFile;
    return record("CompleteGatewayTurnGeneratedFile", field("path", &S::path),
                  field("contentType", &S::content_type, Read::optional, Absent::omitted),
                  field("byteCount", &S::byte_count, Read::optional, Absent::omitted))
        .min_array(1);
  }
  bool operator==(const CompleteGatewayTurnGeneratedFile&) const = default;
};

struct CompleteGatewayTurnRequest {
  std::string content;
  bool is_final = false;
  // Left out when empty; absent reads as empty, null is refused.
  std::vector<CompleteGatewayTurnGeneratedFile> generated_files;
  std::optional<std::string> ostrel_run_id;    // left out when none
  std::optional<std::string> approval_prompt;  // left out when none
  // Left out when empty; absent reads as empty, null is refused.
  std::vector<std::string> approval_choices;

  static constexpr Op cloud_ops = kQueuedOps;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = CompleteGatewayTurnRequest;
    return record("CompleteGatewayTurnRequest", field("content", &S::content),
                  field("isFinal", &S::is_final),
                  field("generatedFiles", &S::generated_files, Read::defaulted,
                        Absent::omitted_when_empty),
                  field("ostrelRunId", &S::ostrel_run_id, Read::optional, Absent::omitted),
                  field("approvalPrompt", &S::approval_prompt, Read::optional, Absent::omitted),
                  field("approvalChoices", &S::approval_choices, Read::defaulted,
                        Absent::omitted_when_empty))
        .min_array(2);
  }
  bool operator==(const CompleteGatewayTurnRequest&) const = default;
};

struct OstrelSessionSyncRequest {
  std::vector<std::string> ostrel_session_ids;  // the one agent session
  std::string session_id;                       // the cloud chat session

  static constexpr Op cloud_ops = Op::compact;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = OstrelSessionSyncRequest;
    return record("OstrelSessionSyncRequest", field("ostrelSessionIds", &S::ostrel_session_ids),
                  field("sessionId", &S::session_id));
  }
  bool operator==(const OstrelSessionSyncRequest&) const = default;
};

}  // namespace ov::cloud_messages

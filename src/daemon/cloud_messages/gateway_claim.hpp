// Claiming a gateway turn: POST /api/v1/devices/{deviceId}/gateway-turns/claim-next.
//
// ClaimGatewayTurnRequest: the approval poll's body, value writer only (so its keys come
// out in byte order: approvalOnly, operationId, ostrelRunId, turnId); nothing is ever
// written as null and an empty request is {}. The ordinary claim sends {} with no record.
// ClaimGatewayTurnResponse and CloudGatewayTurn: the reply, stream reader only. Their
// array forms may leave trailing fields off: the response needs its turn, the turn its
// first seven fields.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json/value.hpp"
#include "daemon/cloud_messages/operations.hpp"

namespace ov::cloud_messages {

struct ClaimGatewayTurnRequest {
  std::optional<std::string> turn_id;
  std::optional<std::string> operation_id;
  std::optional<std::string> ostrel_run_id;
  bool approval_only = false;  // left out unless true

  static constexpr Op cloud_ops = Op::value;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = ClaimGatewayTurnRequest;
    return record("ClaimGatewayTurnRequest",
                  field("turnId", &S::turn_id, Read::optional, Absent::omitted),
                  field("operationId", &S::operation_id, Read::optional, Absent::omitted),
                  field("ostrelRunId", &S::ostrel_run_id, Read::optional, Absent::omitted),
                  field("approvalOnly", &S::approval_only, Read::defaulted,
                        Absent::omitted_unless_true));
  }
  bool operator==(const ClaimGatewayTurnRequest&) const = default;
};

struct CloudGatewayTurn {
  std::string id;
  std::string session_id;
  std::string device_id;
  std::string state;
  std::string content;
  std::string created_at_iso;
  std::string updated_at_iso;
  std::optional<std::string> ostrel_session_id;
  std::optional<std::string> ostrel_run_id;
  std::optional<std::string> approval_choice;
  // Elements held unchanged; a present empty list is not none.
  std::optional<std::vector<json::Value>> conversation_history;
  // Absent reads as the empty text; null is refused.
  std::string profile_id;
  std::string profile_name;
  std::string model_provider;
  std::string model_name;

  static constexpr Op cloud_ops = Op::stream;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = CloudGatewayTurn;
    return record("CloudGatewayTurn", field("id", &S::id), field("sessionId", &S::session_id),
                  field("deviceId", &S::device_id), field("state", &S::state),
                  field("content", &S::content), field("createdAtIso", &S::created_at_iso),
                  field("updatedAtIso", &S::updated_at_iso),
                  field("ostrelSessionId", &S::ostrel_session_id, Read::optional),
                  field("ostrelRunId", &S::ostrel_run_id, Read::optional),
                  field("approvalChoice", &S::approval_choice, Read::optional),
                  field("conversationHistory", &S::conversation_history, Read::optional),
                  field("profileId", &S::profile_id, Read::defaulted),
                  field("profileName", &S::profile_name, Read::defaulted),
                  field("modelProvider", &S::model_provider, Read::defaulted),
                  field("modelName", &S::model_name, Read::defaulted))
        .min_array(7);
  }
  bool operator==(const CloudGatewayTurn&) const = default;
};

struct ClaimGatewayTurnResponse {
  CloudGatewayTurn turn;
  std::optional<std::string> operation_id;

  static constexpr Op cloud_ops = Op::stream;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = ClaimGatewayTurnResponse;
    return record("ClaimGatewayTurnResponse", field("turn", &S::turn),
                  field("operationId", &S::operation_id, Read::optional))
        .min_array(1);
  }
  bool operator==(const ClaimGatewayTurnResponse&) const = default;
};

}  // namespace ov::cloud_messages

// The end of a file operation, posted compactly to .../files/operations/{id}/complete:
// "state" ("succeeded" or "failed"), "summary" and, for a success, "result" (a listing or a
// download as a generic value, so its keys come out in ascending byte order). Without a
// result the key is left out, never written as null. Written only; never queued.
#pragma once

#include <optional>
#include <string>

#include "common/json/value.hpp"
#include "daemon/cloud_messages/operations.hpp"

namespace ov::cloud_messages {

struct CompleteDeviceFileOperationRequest {
  std::string state;
  std::string summary;
  std::optional<json::Value> result;

  static constexpr Op cloud_ops = Op::compact;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = CompleteDeviceFileOperationRequest;
    return record("CompleteDeviceFileOperationRequest", field("state", &S::state), field("summary", &S::summary),
                  field("result", &S::result, Read::optional, Absent::omitted));
  }
  bool operator==(const CompleteDeviceFileOperationRequest&) const = default;
};

}  // namespace ov::cloud_messages

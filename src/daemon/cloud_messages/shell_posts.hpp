// What the shell bridge sends about a session: its state (POST .../shell-sessions/{id}/state)
// and its output, chunk by chunk (POST .../shell-sessions/{id}/chunks). Compact writer only:
// neither is read back nor ever queued.
#pragma once

#include <optional>
#include <string>

#include "daemon/cloud_messages/operations.hpp"

namespace ov::cloud_messages {

struct UpdateShellSessionStateRequest {
  std::string state;                   // "active", "closed" or "failed" (see vocabulary.hpp)
  std::optional<std::string> summary;  // left out when none

  static constexpr Op cloud_ops = Op::compact;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = UpdateShellSessionStateRequest;
    return record("UpdateShellSessionStateRequest", field("state", &S::state),
                  field("summary", &S::summary, Read::optional, Absent::omitted));
  }
  bool operator==(const UpdateShellSessionStateRequest&) const = default;
};

struct AppendShellSessionOutputRequest {
  std::string content;  // one chunk's text, exactly as read
  std::string stream;   // "stdout" or "stderr"

  static constexpr Op cloud_ops = Op::compact;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = AppendShellSessionOutputRequest;
    return record("AppendShellSessionOutputRequest", field("content", &S::content),
                  field("stream", &S::stream));
  }
  bool operator==(const AppendShellSessionOutputRequest&) const = default;
};

}  // namespace ov::cloud_messages

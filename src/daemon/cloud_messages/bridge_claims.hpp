// Work claimed by the two bridges, read from the reply of .../shell-sessions/claim-next and
// .../files/operations/claim-next (stream reader only). Texts are taken as received; the
// bridges match kinds, operations and modes themselves. In the array form only the first
// four fields are required; later ones may be left off the end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/cloud_messages/operations.hpp"

namespace ov::cloud_messages {

struct ClaimShellSessionCommandResponse {
  std::string session_id;
  std::string command_id;
  std::string kind;   // "start", "input", "resize", "close" (see vocabulary.hpp)
  std::string shell;  // required with every kind; may be empty
  std::optional<std::string> data;
  std::optional<std::int32_t> columns;
  std::optional<std::int32_t> rows;

  static constexpr Op cloud_ops = Op::stream;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = ClaimShellSessionCommandResponse;
    return record("ClaimShellSessionCommandResponse", field("sessionId", &S::session_id),
                  field("commandId", &S::command_id), field("kind", &S::kind),
                  field("shell", &S::shell), field("data", &S::data, Read::optional),
                  field("columns", &S::columns, Read::optional),
                  field("rows", &S::rows, Read::optional))
        .min_array(4);
  }
  bool operator==(const ClaimShellSessionCommandResponse&) const = default;
};

struct ClaimDeviceFileOperationResponse {
  std::string operation_id;
  std::string operation;  // "list_dir", "download_file", ... (see vocabulary.hpp)
  std::string mode;       // may be empty
  std::string path;
  std::optional<std::string> file_name;
  std::optional<std::string> contents_base64;
  std::optional<std::string> content_type;
  // Absent reads as false; null is refused.
  bool append = false;
  bool recursive = false;

  static constexpr Op cloud_ops = Op::stream;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = ClaimDeviceFileOperationResponse;
    return record("ClaimDeviceFileOperationResponse", field("operationId", &S::operation_id),
                  field("operation", &S::operation), field("mode", &S::mode),
                  field("path", &S::path), field("fileName", &S::file_name, Read::optional),
                  field("contentsBase64", &S::contents_base64, Read::optional),
                  field("contentType", &S::content_type, Read::optional),
                  field("append", &S::append, Read::defaulted),
                  field("recursive", &S::recursive, Read::defaulted))
        .min_array(4);
  }
  bool operator==(const ClaimDeviceFileOperationResponse&) const = default;
};

}  // namespace ov::cloud_messages

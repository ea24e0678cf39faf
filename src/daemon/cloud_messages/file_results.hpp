// Results of file operations, placed by the file bridge under `result` of the operation's
// completion. Value writer only, so their keys come out in ascending byte order; the
// optional entry fields are left out when none, never written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/cloud_messages/operations.hpp"

namespace ov::cloud_messages {

struct DeviceFileEntry {
  std::string name;
  std::string path;
  std::string kind;  // "directory", "file", "symlink" or "other" (see vocabulary.hpp)
  std::optional<std::uint64_t> size_bytes;    // regular files only
  std::optional<std::string> modified_at_iso;  // none when unknown or before 1970
  bool is_readonly = false;

  static constexpr Op cloud_ops = Op::value;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = DeviceFileEntry;
    return record("DeviceFileEntry", field("name", &S::name), field("path", &S::path),
                  field("kind", &S::kind),
                  field("sizeBytes", &S::size_bytes, Read::optional, Absent::omitted),
                  field("modifiedAtIso", &S::modified_at_iso, Read::optional, Absent::omitted),
                  field("isReadonly", &S::is_readonly));
  }
  bool operator==(const DeviceFileEntry&) const = default;
};

struct DeviceFileListResponse {
  std::string mode;  // "ostrel" or "full"
  std::string root_label;
  std::string path;
  std::vector<DeviceFileEntry> entries;  // always written

  static constexpr Op cloud_ops = Op::value;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = DeviceFileListResponse;
    return record("DeviceFileListResponse", field("mode", &S::mode),
                  field("rootLabel", &S::root_label), field("path", &S::path),
                  field("entries", &S::entries));
  }
  bool operator==(const DeviceFileListResponse&) const = default;
};

struct DeviceFileDownloadResponse {
  std::string file_name;
  std::string content_type;
  std::uint64_t byte_count = 0;
  std::string contents_base64;

  static constexpr Op cloud_ops = Op::value;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = DeviceFileDownloadResponse;
    return record("DeviceFileDownloadResponse", field("fileName", &S::file_name),
                  field("contentType", &S::content_type), field("byteCount", &S::byte_count),
                  field("contentsBase64", &S::contents_base64));
  }
  bool operator==(const DeviceFileDownloadResponse&) const = default;
};

}  // namespace ov::cloud_messages

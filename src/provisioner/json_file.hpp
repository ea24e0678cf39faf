// Reading of the JSON files that the setup service leaves in the provisioning tree: none when
// the path's metadata cannot be read, the I/O case when the file cannot be read or is not
// UTF-8, the JSON case (the record layer's message with line and column) when it is not a
// valid T.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "common/fs.hpp"
#include "common/json/record.hpp"
#include "provisioner/error.hpp"

namespace ov::provisioner {

template <class T>
PResult<std::optional<T>> read_json_record_if_present(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<T>{};
  auto text = fs::read_file(path);
  if (!text) return Err(ProvisionerError(std::move(text).error()));
  if (!json::is_valid_utf8(text.value())) {
    return Err(ProvisionerError(IoError::other("stream did not contain valid UTF-8")));
  }
  auto record = json::from_text<T>(text.value());
  if (!record) return Err(ProvisionerError(std::move(record).error()));
  return std::optional<T>(std::move(record).value());
}

}  // namespace ov::provisioner

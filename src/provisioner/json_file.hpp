// Reading of the JSON files that the setup service leaves in the provisioning tree: none when
// the path's metadata cannot be read, the I/O case when the file cannot be read or is not
// UTF-8, the JSON case (the record layer's message with line and column) when it is not a
// valid T.
#pragma once

#include <filesystem>
#include <optional>

#include "common/json/record_file.hpp"
#include "provisioner/error.hpp"

namespace ov::provisioner {

template <class T>
PResult<std::optional<T>> read_json_record_if_present(const std::filesystem::path& path) {
  return json::load_record_file<T, ProvisionerError>(path);
}

}  // namespace ov::provisioner

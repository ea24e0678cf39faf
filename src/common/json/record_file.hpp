// Reading a state file that holds one record.
//
// read_utf8_file_if_present: none when the path's metadata cannot be read (for whatever
// reason); the I/O error when the file cannot be read; the I/O error "stream did not contain
// valid UTF-8" when its bytes are not UTF-8; otherwise the text.
// load_record_file<T, E>: the same, then the record read from the text with the strict
// reader, its failure as the JSON case of E. E is any error type constructible from IoError
// and JsonError (DeviceError, DaemonError, ProvisionerError).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/json/record.hpp"
#include "common/result.hpp"

namespace ov::json {

Result<std::optional<std::string>, IoError> read_utf8_file_if_present(const std::filesystem::path& path);

template <class T, class E>
Result<std::optional<T>, E> load_record_file(const std::filesystem::path& path) {
  auto text = read_utf8_file_if_present(path);
  if (!text) return Err(E(std::move(text).error()));
  if (!text.value()) return std::optional<T>{};
  auto record = from_text<T>(*text.value());
  if (!record) return Err(E(std::move(record).error()));
  return std::optional<T>(std::move(record).value());
}

}  // namespace ov::json

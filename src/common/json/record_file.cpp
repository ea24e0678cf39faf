/*
 * Reads a state file's text for load_record_file, treating a path whose metadata stat cannot read
 * as absent and refusing bytes that are not UTF-8.
 */
#include "common/json/record_file.hpp"

#include <sys/stat.h>

#include "common/fs.hpp"
#include "common/json/node.hpp"

namespace ov::json {

Result<std::optional<std::string>, IoError> read_utf8_file_if_present(const std::filesystem::path& path) {
  struct stat st {};
  // A stat failure of any kind, not only a missing file, gives none rather than an error.
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>{};
  auto text = fs::read_file(path);
  if (!text) return Err(std::move(text).error());
  if (!is_valid_utf8(text.value())) return Err(IoError::other("stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(text).value());
}

}  // namespace ov::json

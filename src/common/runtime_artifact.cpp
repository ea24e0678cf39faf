/*
 * Fills a RuntimeArtifact: stat decides presence, then the file must read as valid UTF-8 and parse
 * as JSON. Each failure stops with a labelled error and no value.
 */
#include "common/runtime_artifact.hpp"

#include <sys/stat.h>

#include "common/fs.hpp"

namespace ov {

RuntimeArtifact read_runtime_artifact(const std::filesystem::path& path, std::string_view label) {
  RuntimeArtifact out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return out;
  out.present = true;
  auto text = fs::read_file(path);
  // Invalid UTF-8 is turned into an I/O error, so it is reported as unreadable rather than as bad
  // JSON.
  if (text && !json::is_valid_utf8(text.value())) {
    text = Err(IoError::other("stream did not contain valid UTF-8"));
  }
  if (!text) {
    out.error = std::string(label) + " artifact is unreadable: " + text.error().display();
    return out;
  }
  auto parsed = json::parse(text.value());
  if (!parsed) {
    out.error = std::string(label) + " artifact is not valid JSON: " + parsed.error().display();
    return out;
  }
  out.value = std::move(parsed).value();
  return out;
}

}  // namespace ov

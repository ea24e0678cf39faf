#include "daemon/updates/status.hpp"

#include <sys/stat.h>

#include "common/fs.hpp"
#include "common/json/node.hpp"

namespace ov::updates {

DResult<std::optional<UpdateStatus>> load_update_status(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<UpdateStatus>{};
  auto text = fs::read_file(path);
  if (!text) return Err(DaemonError(std::move(text).error()));
  if (!json::is_valid_utf8(*text)) return Err(DaemonError(IoError::other("stream did not contain valid UTF-8")));
  auto status = json::from_text<UpdateStatus>(*text);
  if (!status) return Err(DaemonError(std::move(status).error()));
  status->version = 1;
  return std::optional<UpdateStatus>(std::move(status).value());
}

}  // namespace ov::updates

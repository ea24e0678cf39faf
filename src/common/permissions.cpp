/*
 * Sets a file's mode to 0640, refusing a path with an embedded NUL byte, which c_str would cut
 * short.
 */
#include "common/permissions.hpp"

#include <sys/stat.h>

namespace ov {

Result<void, IoError> set_private_permissions(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) return Err(IoError::nul_in_path());
  if (::chmod(path.c_str(), 0640) != 0) return Err(IoError::last_os_error());
  return Ok{};
}

}  // namespace ov

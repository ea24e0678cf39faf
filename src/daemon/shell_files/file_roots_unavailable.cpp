// The file-manager roots are not part of this build: each check fails instead of passing.
#include "daemon/shell_files/file_roots.hpp"

namespace ov::shell_files {

DResult<std::filesystem::path> ensure_ostrel_home_root() {
  return Err(DaemonError::message("ensure_ostrel_home_root is not available in this build"));
}

DResult<void> ensure_path_inside_root(const std::filesystem::path&, const std::filesystem::path&) {
  return Err(DaemonError::message("ensure_path_inside_root is not available in this build"));
}

}  // namespace ov::shell_files

// The file manager's roots and the path-safety checks that other subsystems share.
//
// ensure_ostrel_home_root: creates the agent runtime's home with its `.yelt_me_data`,
// `Projects` and `Sessions` folders (owned like the home) and returns the home's canonical
// path. ensure_path_inside_root: passes a path that lies, component by component, under the
// root; any other path fails with "resolved path escapes the Ostrel Home root".
#pragma once

#include <filesystem>

#include "daemon/core/error.hpp"

namespace ov::shell_files {

DResult<std::filesystem::path> ensure_ostrel_home_root();
DResult<void> ensure_path_inside_root(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace ov::shell_files

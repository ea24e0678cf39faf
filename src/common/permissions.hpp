// Permission helper for files that hold device state.
#pragma once

#include <filesystem>

#include "common/error.hpp"
#include "common/result.hpp"

namespace ov {

// Sets the permission bits of `path` to exactly 0640 (owner read/write, group read),
// following a symbolic link. Callers pass a failure on as the Io case of their error.
Result<void, IoError> set_private_permissions(const std::filesystem::path& path);

}  // namespace ov

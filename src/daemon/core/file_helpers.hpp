// File helpers of the daemon that report DaemonError.
#pragma once

#include <filesystem>
#include <string_view>

#include "daemon/core/error.hpp"

namespace ov {

// Writes `text` to `path` in place: missing parent directories are created (0777 before
// the umask), then the file is created (0666 before the umask) or truncated and written.
// Not atomic and not flushed; an existing file keeps its mode. Failures are Io; one while
// writing leaves a truncated or partly written file. State files use fs::write_file_atomic.
DResult<void> write_text_file(const std::filesystem::path& path, std::string_view text);

// Gives `path` the owner and group of `root` (both following symbolic links); permission
// bits are untouched. An unreadable root or a failed change is Io; a NUL byte in `path` is
// the Message "path contains a NUL byte and cannot be re-owned".
DResult<void> sync_path_owner_with_root(const std::filesystem::path& root,
                                        const std::filesystem::path& path);

}  // namespace ov

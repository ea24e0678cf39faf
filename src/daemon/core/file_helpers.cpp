/*
 * File helpers over raw POSIX calls that report every failure as a DaemonError: one creates parent
 * directories, then opens with truncation and writes in a loop; the other copies one path's owner
 * and group onto another with stat and chown.
 */
#include "daemon/core/file_helpers.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs.hpp"

namespace ov {

namespace {

// A path object may hold a NUL, but c_str() ends there, so a system call would act on a shorter
// path.
bool has_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

}  // namespace

DResult<void> write_text_file(const std::filesystem::path& path, std::string_view text) {
  if (has_nul(path)) return Err(DaemonError(IoError::nul_in_path()));
  if (auto made = fs::create_dir_all(path.parent_path()); !made) {
    return Err(DaemonError(std::move(made).error()));
  }
  // O_CLOEXEC keeps the descriptor out of programs started while the file is open.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Err(DaemonError::last_os_error());
  const char* p = text.data();
  std::size_t left = text.size();
  // write may take fewer bytes than asked; the loop advances by what was written and retries a
  // call interrupted by a signal (EINTR).
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is taken before close, which could change errno.
      IoError e = IoError::last_os_error();
      ::close(fd);
      return Err(DaemonError(std::move(e)));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // close can report a deferred write error, so its result is checked too.
  if (::close(fd) != 0) return Err(DaemonError::last_os_error());
  return Ok{};
}

DResult<void> sync_path_owner_with_root(const std::filesystem::path& root,
                                        const std::filesystem::path& path) {
  if (has_nul(root)) return Err(DaemonError(IoError::nul_in_path()));
  struct stat st {};
  // The root is read first, so an unreadable root is reported before a NUL in `path` is.
  if (::stat(root.c_str(), &st) != 0) return Err(DaemonError::last_os_error());
  if (has_nul(path)) {
    return Err(DaemonError::message("path contains a NUL byte and cannot be re-owned"));
  }
  if (::chown(path.c_str(), st.st_uid, st.st_gid) != 0) return Err(DaemonError::last_os_error());
  return Ok{};
}

}  // namespace ov

#include "common/fs.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ov::fs {

namespace stdfs = std::filesystem;

stdfs::path temp_sibling(const stdfs::path& path, std::string_view temp_extension) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  name += '.';
  name += temp_extension;
  return path.parent_path() / name;
}

Result<void, IoError> create_dir_all(const stdfs::path& dir) {
  if (dir.empty()) return Ok{};
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return Err(IoError::from_errno(ec.value()));
  return Ok{};
}

namespace {

bool has_nul(const stdfs::path& path) { return path.native().find('\0') != std::string::npos; }

Result<void, IoError> write_all(int fd, std::string_view content) {
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(IoError::last_os_error());
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Ok{};
}

}  // namespace

Result<void, IoError> write_file_atomic(const stdfs::path& path, std::string_view content, mode_t mode,
                                        std::string_view temp_extension) {
  // A NUL would make the system calls act on a shorter, different path.
  if (has_nul(path)) return Err(IoError::nul_in_path());
  auto tmp = temp_sibling(path, temp_extension);
  // "x.tmp" with the suffix "tmp" is its own temp: unlinking the stale temp would drop the
  // old content before the new one is safe.
  if (tmp == path) return Err(IoError::other("temp file name is the file's own name: " + path.string()));
  auto parent = path.parent_path();
  OV_TRY(create_dir_all(parent));
  int dir_fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return Err(IoError::last_os_error());
  auto written = write_file_atomic_at(dir_fd, path.filename().string(), tmp.filename().string(), content, mode);
  ::close(dir_fd);
  return written;
}

Result<void, IoError> write_file_atomic_at(int dir_fd, const std::string& name, const std::string& temp_name,
                                           std::string_view content, mode_t mode,
                                           std::optional<FileOwner> owner) {
  if (name.find('\0') != std::string::npos || temp_name.find('\0') != std::string::npos) {
    return Err(IoError::nul_in_path());
  }
  if (name.empty() || name.find('/') != std::string::npos || temp_name.empty() ||
      temp_name.find('/') != std::string::npos || temp_name == name) {
    return Err(IoError::other("not a plain file name inside the folder: " + name));
  }
  const char* tmp = temp_name.c_str();
  if (::unlinkat(dir_fd, tmp, 0) != 0 && errno != ENOENT) return Err(IoError::last_os_error());
  int fd = ::openat(dir_fd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
  if (fd < 0) return Err(IoError::last_os_error());
  auto fail = [&](IoError e) -> Result<void, IoError> {
    ::close(fd);
    ::unlinkat(dir_fd, tmp, 0);
    return Err(std::move(e));
  };
  if (::fchmod(fd, mode & 07777) != 0) return fail(IoError::last_os_error());
  if (owner && ::fchown(fd, owner->uid, owner->gid) != 0) return fail(IoError::last_os_error());
  if (auto w = write_all(fd, content); !w) return fail(std::move(w).error());
  if (::fsync(fd) != 0) return fail(IoError::last_os_error());
  if (::close(fd) != 0) {
    IoError e = IoError::last_os_error();
    ::unlinkat(dir_fd, tmp, 0);
    return Err(std::move(e));
  }
  if (::renameat(dir_fd, tmp, dir_fd, name.c_str()) != 0) {
    IoError e = IoError::last_os_error();
    ::unlinkat(dir_fd, tmp, 0);
    return Err(std::move(e));
  }
  ::fsync(dir_fd);
  return Ok{};
}

std::optional<stdfs::path> move_aside_as_corrupt(const stdfs::path& path, std::uint64_t now_unix) {
  const std::string base = path.string() + ".corrupt-" + std::to_string(now_unix);
  for (int n = 0; n < 100; ++n) {
    stdfs::path aside = n == 0 ? base : base + "-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// Reads the whole of an open descriptor (closed here) that must be a regular file.
Result<std::string, IoError> read_open_regular_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    IoError e = S_ISDIR(st.st_mode) ? IoError::from_errno(EISDIR) : IoError::other("not a regular file");
    ::close(fd);
    return Err(std::move(e));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      IoError e = IoError::last_os_error();
      ::close(fd);
      return Err(std::move(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string, IoError> read_file(const stdfs::path& path) {
  if (has_nul(path)) return Err(IoError::nul_in_path());
  // O_NONBLOCK so that a FIFO planted where a file belongs cannot hold the daemon in open();
  // anything but a regular file is then refused before it is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Err(IoError::last_os_error());
  return read_open_regular_file(fd);
}

Result<std::optional<std::string>, IoError> read_file_at_if_exists(int dir_fd, const std::string& name) {
  if (name.find('\0') != std::string::npos) return Err(IoError::nul_in_path());
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return Err(IoError::last_os_error());
  }
  OV_ASSIGN_OR_RETURN(std::string text, read_open_regular_file(fd));
  return std::optional<std::string>(std::move(text));
}

Result<std::optional<std::string>, IoError> read_file_if_exists(const stdfs::path& path) {
  auto r = read_file(path);
  if (!r) {
    if (r.error().os_code == ENOENT) return std::optional<std::string>{};
    return Err(std::move(r).error());
  }
  return std::optional<std::string>(std::move(r).value());
}

}  // namespace ov::fs

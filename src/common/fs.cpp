#include "common/fs.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ov::fs {

namespace stdfs = std::filesystem;

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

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

namespace {

bool has_nul(const stdfs::path& path) { return path.native().find('\0') != std::string::npos; }

void fsync_dir(const stdfs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Gives the file just created as `fd` its owner and mode (none: the mode it was created
// with), then its content through `fill` (which writes it to the descriptor), flushed to
// disk, and closes it. On any failure the descriptor is closed and `remove` takes the file
// away.
template <typename Fill, typename Remove>
Result<void, IoError> fill_new_file(int fd, std::optional<mode_t> mode, const std::optional<FileOwner>& owner,
                                    Fill fill, Remove remove) {
  auto fail = [&](IoError e) -> Result<void, IoError> {
    ::close(fd);
    remove();
    return Err(std::move(e));
  };
  if (owner && ::fchown(fd, owner->uid, owner->gid) != 0) return fail(IoError::last_os_error());
  if (mode && ::fchmod(fd, *mode & 07777) != 0) return fail(IoError::last_os_error());
  if (auto w = fill(fd); !w) return fail(std::move(w).error());
  if (::fsync(fd) != 0) return fail(IoError::last_os_error());
  if (::close(fd) != 0) {
    IoError e = IoError::last_os_error();
    remove();
    return Err(std::move(e));
  }
  return Ok{};
}

// `name` as the system calls take it: relative to `dir_fd`, or a path with AT_FDCWD.
template <typename Fill>
Result<void, IoError> create_new_file_at(int dir_fd, const char* name, mode_t mode,
                                         const std::optional<FileOwner>& owner, Fill fill) {
  if (::unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) return Err(IoError::last_os_error());
  int fd = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
  if (fd < 0) return Err(IoError::last_os_error());
  return fill_new_file(fd, mode, owner, fill, [&] { ::unlinkat(dir_fd, name, 0); });
}

template <typename Fill>
Result<void, IoError> create_new_file(const stdfs::path& path, mode_t mode, const std::optional<FileOwner>& owner,
                                      Fill fill) {
  if (has_nul(path)) return Err(IoError::nul_in_path());
  return create_new_file_at(AT_FDCWD, path.c_str(), mode, owner, fill);
}

// A name that stays inside the folder it is looked up in: not empty, no "/", and no NUL
// (which would make the system calls act on a shorter name).
Result<void, IoError> check_plain_name(const std::string& name) {
  if (name.find('\0') != std::string::npos) return Err(IoError::nul_in_path());
  if (name.empty() || name.find('/') != std::string::npos) {
    return Err(IoError::other("not a plain file name inside the folder: " + name));
  }
  return Ok{};
}

// The guard against overlapping saves of one file. What two saves of one file share is the
// temp name in the folder: the second would unlink the first's temp, or the first rename
// the second's half-written temp into place. So every replace holds, from the unlink of a
// stale temp to the folder's fsync, the mutex of its (folder, temp name); the folder is
// known by its device and inode, so every spelling of its path meets on the same mutex. A
// fixed set of mutexes keeps memory bounded and needs no clean-up: unrelated files that
// hash to one mutex merely wait for each other's save. No code holds two of them.
constexpr std::size_t kSaveGuardCount = 64;

Result<std::mutex*, IoError> save_guard(int dir_fd, const std::string& temp_name) {
  static std::array<std::mutex, kSaveGuardCount> guards;
  struct stat folder {};
  if (::fstat(dir_fd, &folder) != 0) return Err(IoError::last_os_error());
  std::size_t h = std::hash<std::string>{}(temp_name);
  for (const auto part : {static_cast<std::uint64_t>(folder.st_dev), static_cast<std::uint64_t>(folder.st_ino)}) {
    h ^= std::hash<std::uint64_t>{}(part) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return &guards[h % kSaveGuardCount];
}

template <typename Fill>
Result<void, IoError> replace_file_at(int dir_fd, const std::string& name, const std::string& temp_name,
                                      std::optional<mode_t> mode, const std::optional<FileOwner>& owner, Fill fill) {
  OV_TRY(check_plain_name(name));
  OV_TRY(check_plain_name(temp_name));
  if (temp_name == name) return Err(IoError::other("not a plain file name inside the folder: " + name));
  OV_ASSIGN_OR_RETURN(std::mutex * guard, save_guard(dir_fd, temp_name));
  std::lock_guard<std::mutex> one_save_at_a_time(*guard);
  const char* tmp = temp_name.c_str();
  if (::unlinkat(dir_fd, tmp, 0) != 0 && errno != ENOENT) return Err(IoError::last_os_error());
  int fd = ::openat(dir_fd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode.value_or(0666) & 07777);
  if (fd < 0) return Err(IoError::last_os_error());
  OV_TRY(fill_new_file(fd, mode, owner, fill, [&] { ::unlinkat(dir_fd, tmp, 0); }));
  if (::renameat(dir_fd, tmp, dir_fd, name.c_str()) != 0) {
    IoError e = IoError::last_os_error();
    ::unlinkat(dir_fd, tmp, 0);
    return Err(std::move(e));
  }
  ::fsync(dir_fd);
  return Ok{};
}

template <typename Fill>
Result<void, IoError> replace_file(const stdfs::path& path, std::string_view temp_extension, mode_t mode,
                                   const std::optional<FileOwner>& owner, Fill fill) {
  // A NUL would make the system calls act on a shorter, different path.
  if (has_nul(path)) return Err(IoError::nul_in_path());
  auto tmp = temp_sibling(path, temp_extension);
  // "x.tmp" with the suffix "tmp" is its own temp: unlinking the stale temp would drop the
  // old content before the new one is safe.
  if (tmp == path) return Err(IoError::other("temp file name is the file's own name: " + path.string()));
  auto parent = path.parent_path();
  OV_TRY(create_dir_all(parent));
  UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Err(IoError::last_os_error());
  return replace_file_at(dir.get(), path.filename().string(), tmp.filename().string(), mode, owner, fill);
}

}  // namespace

Result<void, IoError> write_new_file(const stdfs::path& path, std::string_view content, mode_t mode,
                                     const std::optional<FileOwner>& owner) {
  return create_new_file(path, mode, owner, [&](int fd) { return write_all(fd, content); });
}

Result<void, IoError> rename_durably(const stdfs::path& from, const stdfs::path& to) {
  if (has_nul(from) || has_nul(to)) return Err(IoError::nul_in_path());
  if (::rename(from.c_str(), to.c_str()) != 0) return Err(IoError::last_os_error());
  fsync_dir(to.parent_path());
  return Ok{};
}

Result<void, IoError> write_file_atomic(const stdfs::path& path, std::string_view content, mode_t mode,
                                        std::string_view temp_extension, const std::optional<FileOwner>& owner) {
  return replace_file(path, temp_extension, mode, owner, [&](int fd) { return write_all(fd, content); });
}

Result<void, IoError> write_file_atomic_at(int dir_fd, const std::string& name, const std::string& temp_name,
                                           std::string_view content, std::optional<mode_t> mode,
                                           const std::optional<FileOwner>& owner) {
  return replace_file_at(dir_fd, name, temp_name, mode, owner, [&](int fd) { return write_all(fd, content); });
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

// The refusal of anything but a regular file where one is read or written.
constexpr std::string_view kNotRegularFile = "not a regular file";

// Fills `st` for an open descriptor and refuses anything but a regular file (EISDIR for a
// directory).
Result<void, IoError> stat_regular(int fd, struct stat& st) {
  st = {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return Err(S_ISDIR(st.st_mode) ? IoError::from_errno(EISDIR) : IoError::other(std::string(kNotRegularFile)));
  }
  return Ok{};
}

// Opens a regular file for reading. O_NONBLOCK so that a FIFO planted where a file belongs
// cannot hold the daemon in open(); anything but a regular file is then refused.
Result<UniqueFd, IoError> open_regular_file(const stdfs::path& path, int extra_flags, struct stat& st) {
  if (has_nul(path)) return Err(IoError::nul_in_path());
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra_flags));
  if (!fd) return Err(IoError::last_os_error());
  OV_TRY(stat_regular(fd.get(), st));
  return fd;
}

// Reads the whole of an open regular file of `size` bytes (as fstat gave it).
Result<std::string, IoError> read_open_regular_file(int fd, std::size_t size, std::size_t max_bytes) {
  const auto too_large = [max_bytes] {
    return IoError::other("file exceeds the limit of " + std::to_string(max_bytes) + " bytes");
  };
  if (size > max_bytes) return Err(too_large());
  // Read straight into the result. One byte more than the size shows the end at once; the
  // file may still grow meanwhile, up to one byte past the limit.
  const std::size_t ceiling = max_bytes == static_cast<std::size_t>(-1) ? max_bytes : max_bytes + 1;
  std::string out;
  out.resize(std::min(size + 1, ceiling));
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (have >= ceiling) break;
      out.resize(std::min(std::max<std::size_t>(out.size() * 2, 65536), ceiling));
    }
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(IoError::last_os_error());
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > max_bytes) return Err(too_large());
  out.resize(have);
  return out;
}

Result<std::string, IoError> read_regular_file(const stdfs::path& path, int extra_flags, std::size_t max_bytes,
                                               struct stat& st) {
  OV_ASSIGN_OR_RETURN(UniqueFd fd, open_regular_file(path, extra_flags, st));
  return read_open_regular_file(fd.get(), static_cast<std::size_t>(st.st_size), max_bytes);
}

}  // namespace

Result<std::optional<std::string>, IoError> read_file_at_if_exists(int dir_fd, const std::string& name) {
  if (name.find('\0') != std::string::npos) return Err(IoError::nul_in_path());
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return Err(IoError::last_os_error());
  }
  struct stat st {};
  OV_TRY(stat_regular(fd.get(), st));
  OV_ASSIGN_OR_RETURN(std::string text,
                      read_open_regular_file(fd.get(), static_cast<std::size_t>(st.st_size), static_cast<std::size_t>(-1)));
  return std::optional<std::string>(std::move(text));
}

Result<std::string, IoError> read_file(const stdfs::path& path, std::size_t max_bytes) {
  struct stat st {};
  return read_regular_file(path, 0, max_bytes, st);
}

Result<std::optional<OwnedFileContent>, IoError> read_file_no_follow_if_exists(const stdfs::path& path) {
  struct stat st {};
  auto r = read_regular_file(path, O_NOFOLLOW, static_cast<std::size_t>(-1), st);
  if (!r) {
    if (r.error().os_code == ENOENT) return std::optional<OwnedFileContent>{};
    return Err(std::move(r).error());
  }
  return std::optional<OwnedFileContent>(OwnedFileContent{std::move(r).value(), FileOwner{st.st_uid, st.st_gid}});
}

Result<std::optional<std::string>, IoError> read_file_if_exists(const stdfs::path& path) {
  auto r = read_file(path);
  if (!r) {
    if (r.error().os_code == ENOENT) return std::optional<std::string>{};
    return Err(std::move(r).error());
  }
  return std::optional<std::string>(std::move(r).value());
}

namespace {

// Where copy_file_range cannot serve this pair of files, read and write do the same work.
bool copy_range_unsupported(int error) {
  return error == EXDEV || error == ENOSYS || error == EOPNOTSUPP || error == EINVAL;
}

// Copies the source's bytes [offset, end) to the same offsets of the destination. Returns
// where the copy stopped: `end`, or earlier when the source ended sooner (it shrank).
class RangeCopier {
 public:
  RangeCopier(int from, int to) : from_(from), to_(to) {}

  Result<off_t, IoError> copy(off_t offset, off_t end) {
    while (offset < end) {
      const auto left = static_cast<std::uint64_t>(end - offset);
      ssize_t n = 0;
      if (in_kernel_) {
        loff_t in = offset;
        loff_t out = offset;
        n = ::copy_file_range(from_, &in, to_, &out, static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30)),
                              0);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (!copy_range_unsupported(errno)) return Err(IoError::last_os_error());
          in_kernel_ = false;
          continue;
        }
        if (n == 0) {
          // Either the end of the source or a file system that copies nothing this way; a
          // plain read tells which.
          in_kernel_ = false;
          continue;
        }
      } else {
        if (!buffer_) buffer_ = std::make_unique<char[]>(kCopyChunkBytes);
        n = ::pread(from_, buffer_.get(), static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyChunkBytes)),
                    offset);
        if (n < 0) {
          if (errno == EINTR) continue;
          return Err(IoError::last_os_error());
        }
        if (n == 0) return offset;
        OV_TRY(write_all_at(buffer_.get(), static_cast<std::size_t>(n), offset));
      }
      offset += n;
    }
    return offset;
  }

 private:
  Result<void, IoError> write_all_at(const char* p, std::size_t size, off_t offset) {
    while (size > 0) {
      ssize_t n = ::pwrite(to_, p, size, offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err(IoError::last_os_error());
      }
      p += n;
      size -= static_cast<std::size_t>(n);
      offset += n;
    }
    return Ok{};
  }

  int from_;
  int to_;
  bool in_kernel_ = true;
  std::unique_ptr<char[]> buffer_;
};

// Copies the regular file open as `from` (of `size` bytes when it was opened) into the new,
// empty file open as `to`, data region by data region; what lies between stays a hole, and
// the destination's final length keeps a trailing one.
Result<void, IoError> copy_file_data(int from, int to, off_t size) {
  RangeCopier copier(from, to);
  bool holes_known = true;
  off_t offset = 0;
  while (offset < size) {
    off_t data = offset;
    off_t hole = size;
    if (holes_known) {
      data = ::lseek(from, offset, SEEK_DATA);
      if (data < 0) {
        if (errno == ENXIO) break;  // no data from here on: the rest is a hole
        if (errno != EINVAL) return Err(IoError::last_os_error());
        holes_known = false;  // the file system cannot tell: everything is data
        data = offset;
      } else {
        hole = ::lseek(from, data, SEEK_HOLE);
        if (hole < 0) {
          if (errno == ENXIO) break;  // the source shrank below `data` meanwhile
          return Err(IoError::last_os_error());
        }
      }
    }
    if (data >= size) break;
    hole = std::min(hole, size);
    OV_ASSIGN_OR_RETURN(off_t reached, copier.copy(data, hole));
    if (reached < hole) {
      size = reached;  // the source ended early: the copy ends there too
      break;
    }
    offset = hole;
  }
  // "No more data" also comes from a source that shrank meanwhile: the copy must not be
  // stretched back to the old length with zeros.
  struct stat now {};
  if (::fstat(from, &now) != 0) return Err(IoError::last_os_error());
  size = std::min(size, now.st_size);
  if (::ftruncate(to, size) != 0) return Err(IoError::last_os_error());
  return Ok{};
}

}  // namespace

Result<void, IoError> copy_new_file(const stdfs::path& source, const stdfs::path& path, mode_t mode) {
  struct stat st {};
  OV_ASSIGN_OR_RETURN(UniqueFd from, open_regular_file(source, 0, st));
  return create_new_file(path, mode, std::nullopt, [&](int fd) { return copy_file_data(from.get(), fd, st.st_size); });
}

Result<void, IoError> copy_new_file_at(const stdfs::path& source, int dir_fd, const std::string& name, mode_t mode) {
  OV_TRY(check_plain_name(name));
  struct stat st {};
  OV_ASSIGN_OR_RETURN(UniqueFd from, open_regular_file(source, 0, st));
  return create_new_file_at(dir_fd, name.c_str(), mode, std::nullopt,
                            [&](int fd) { return copy_file_data(from.get(), fd, st.st_size); });
}

Result<void, IoError> copy_file_atomic(const stdfs::path& source, const stdfs::path& path, mode_t mode,
                                       std::string_view temp_extension) {
  struct stat st {};
  OV_ASSIGN_OR_RETURN(UniqueFd from, open_regular_file(source, 0, st));
  return replace_file(path, temp_extension, mode, std::nullopt,
                      [&](int fd) { return copy_file_data(from.get(), fd, st.st_size); });
}

bool is_not_regular_file_refusal(const IoError& error) {
  return error.os_code == 0 && error.message == kNotRegularFile;
}

Result<UniqueFd, IoError> open_regular_file_for_writing_at(int dir_fd, const std::string& name, int flags,
                                                           struct stat& status) {
  OV_TRY(check_plain_name(name));
  status = {};
  if ((flags & O_EXCL) == 0 && ::fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(status.st_mode) &&
      !S_ISDIR(status.st_mode) && !S_ISLNK(status.st_mode)) {
    return Err(IoError::other(std::string(kNotRegularFile)));
  }
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, 0666));
  if (!fd) return Err(IoError::last_os_error());
  OV_TRY(stat_regular(fd.get(), status));
  return fd;
}

}  // namespace ov::fs

// File helpers shared by every state file.
//
// write_file_atomic replaces a file so that a crash at any point leaves either the old
// content or the new, never a mix: the content goes to a temp sibling (the file name with
// its extension replaced by `temp_extension`), created exclusively without following links
// and given `mode` before anything is written, then fsync'd, renamed over the target, and
// the directory fsync'd. Missing parent directories are created. A stale temp is removed
// first; a directory in its place fails the write. A path holding a NUL byte, or one that
// is its own temp sibling ("x.tmp" with "tmp"), is refused before anything is touched.
// With an `owner`, the temp is given that owner and group before its mode and content, so
// the new file keeps the owner of the one it replaces (a failed change fails the write).
// Saves that share a temp sibling never overlap within the process (threads saving one
// file wait for each other, and each save succeeds on its own terms): the last to run wins,
// and a reader sees the old file or a whole new one. Other processes are not held back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

#include "common/error.hpp"
#include "common/result.hpp"

namespace ov::fs {

// A file descriptor closed on destruction (moves, never copies).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// "dir/name.json" + "json.tmp" -> "dir/name.json.tmp"; "dir/authorized_keys" + "tmp" ->
// "dir/authorized_keys.tmp"; a leading dot does not start an extension (".env" -> ".env.tmp").
std::filesystem::path temp_sibling(const std::filesystem::path& path, std::string_view temp_extension);

struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const FileOwner&) const = default;
};

Result<void, IoError> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                                        mode_t mode, std::string_view temp_extension = "json.tmp",
                                        const std::optional<FileOwner>& owner = std::nullopt);

// The same replace inside the folder open as `dir_fd`, for a folder that another user may
// write into: both names are plain names in that folder (no "/"), nothing is resolved
// through a path, and neither the stale temp nor the temp follows a link. The folder must
// exist. Without a `mode` the new file keeps the mode a plain create gives it: 0666 less
// the process umask.
Result<void, IoError> write_file_atomic_at(int dir_fd, const std::string& name, const std::string& temp_name,
                                           std::string_view content, std::optional<mode_t> mode,
                                           const std::optional<FileOwner>& owner = std::nullopt);

// The whole file `name` inside the folder open as `dir_fd`, or none when it does not exist.
// A link in its place (ELOOP) or anything but a regular file is an error, and nothing is read.
Result<std::optional<std::string>, IoError> read_file_at_if_exists(int dir_fd, const std::string& name);

// The whole file, or none when it does not exist (ENOENT). Any other failure is an error.
Result<std::optional<std::string>, IoError> read_file_if_exists(const std::filesystem::path& path);

// The whole file; a missing file is an error too, and so is anything but a regular file (a
// directory gives EISDIR; a FIFO or device is refused without blocking). A file larger than
// `max_bytes` fails with "file exceeds the limit of {max_bytes} bytes", before anything is
// read when its size already shows it.
Result<std::string, IoError> read_file(const std::filesystem::path& path,
                                       std::size_t max_bytes = static_cast<std::size_t>(-1));

// A regular file read without following a symbolic link in its last component (a link
// gives ELOOP, anything but a regular file is refused as read_file does), with its owner;
// none when it does not exist (ENOENT).
struct OwnedFileContent {
  std::string bytes;
  FileOwner owner;
};
Result<std::optional<OwnedFileContent>, IoError> read_file_no_follow_if_exists(const std::filesystem::path& path);

// Renames a state file whose content cannot be read to "<path>.corrupt-<now>" ("-1", "-2"…
// appended when that name is taken, so an earlier copy is never replaced). Returns the new
// path, or none when the file could not be moved.
std::optional<std::filesystem::path> move_aside_as_corrupt(const std::filesystem::path& path,
                                                           std::uint64_t now_unix);

// Creates the file at `path` afresh: a stale file there is removed first, the new one is
// opened exclusively without following links, given `mode` before anything is written,
// given `owner` when one is set, fsync'd and closed. On failure the partial file is removed.
Result<void, IoError> write_new_file(const std::filesystem::path& path, std::string_view content, mode_t mode,
                                     const std::optional<FileOwner>& owner = std::nullopt);

// The largest piece of a file that a copy below holds in memory.
inline constexpr std::size_t kCopyChunkBytes = 256 * 1024;

// The copies: the content of the regular file at `source` (a link is followed; anything but
// a regular file is refused as read_file refuses it), in place of a string. The source is
// opened before anything at `path` is touched. Memory does not grow with the file: the data
// moves in the kernel (copy_file_range) or, where the kernel or the file systems refuse that
// (EXDEV, ENOSYS, EOPNOTSUPP, EINVAL), through one buffer of kCopyChunkBytes. Holes stay
// holes: only the data regions that lseek(SEEK_DATA / SEEK_HOLE) reports are written, and
// the copy then gets the source's length, so a trailing hole is kept as well; where the file
// system cannot report holes, the whole file counts as data. The copy is of the source as
// long as it was when opened; when the source ends sooner, the copy ends there too.
//
// copy_new_file: write_new_file with the source's content (no owner is set).
Result<void, IoError> copy_new_file(const std::filesystem::path& source, const std::filesystem::path& path,
                                    mode_t mode);
// copy_new_file_at: the same for the plain name `name` (no "/") inside the folder open as
// `dir_fd`, so the copy lands in that folder whatever its path now leads to.
Result<void, IoError> copy_new_file_at(const std::filesystem::path& source, int dir_fd, const std::string& name,
                                       mode_t mode);
// copy_file_atomic: write_file_atomic with the source's content (no owner is set).
Result<void, IoError> copy_file_atomic(const std::filesystem::path& source, const std::filesystem::path& path,
                                       mode_t mode, std::string_view temp_extension);

// Renames `from` over `to` (same file system) and fsyncs the directory of `to`.
Result<void, IoError> rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates `dir` and its missing ancestors (mode 0777 before the umask).
Result<void, IoError> create_dir_all(const std::filesystem::path& dir);

// Writes all of `content` to `fd`, going on after an interruption or a short write.
Result<void, IoError> write_all(int fd, std::string_view content);

// Opens `name` (a plain name) inside the folder open as `dir_fd` for writing, created (0666
// before the umask) when missing, with `flags` added (O_TRUNC, O_EXCL...): never through a
// link (a link gives ELOOP) and never blocking on a FIFO. Nothing but a regular file is
// opened for a byte to be written: an existing FIFO, socket or device is refused by its
// status before it is opened at all (opening one can act on the device), and the status
// after the open covers a swap in between; such a refusal is the error that
// is_not_regular_file_refusal() recognises. A folder keeps the open's EISDIR, and under
// O_EXCL an existing entry of any kind keeps the open's EEXIST. `status`
// receives the opened file's status (its owner, size and link count).
Result<UniqueFd, IoError> open_regular_file_for_writing_at(int dir_fd, const std::string& name, int flags,
                                                           struct stat& status);
bool is_not_regular_file_refusal(const IoError& error);

}  // namespace ov::fs

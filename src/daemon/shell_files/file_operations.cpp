/*
 * Carries out one claimed file operation on the device and builds its completion record. A table
 * maps the operation name to a handler. Each handler resolves its target through the path helpers,
 * then acts through descriptor-relative calls (openat, fstatat, unlinkat, mkdirat) so that links
 * at the final step are not followed. Handlers that change something return a fresh listing of the
 * affected folder as their result. Every error becomes a failed completion instead of propagating.
 * Transfers are capped at kDeviceFileTransferLimit bytes both ways.
 */
#include "daemon/shell_files/file_operations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "daemon/cloud_messages/vocabulary.hpp"

namespace ov::shell_files {

namespace stdfs = std::filesystem;
namespace vocab = cloud_messages::vocab;
using cloud_messages::ClaimDeviceFileOperationResponse;
using cloud_messages::CompleteDeviceFileOperationRequest;
using cloud_messages::DeviceFileDownloadResponse;
using cloud_messages::DeviceFileEntry;
using cloud_messages::DeviceFileListResponse;

namespace {

// Every refusal is a plain message error; its text reaches the cloud inside the failure summary.
DaemonError refusal(std::string text) { return DaemonError::message(std::move(text)); }

DaemonError limit_error() {
  return refusal("file exceeds the " + std::to_string(kDeviceFileTransferLimit) + " byte transfer limit");
}

// Closes a directory stream on destruction.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// O_NOFOLLOW refuses a link at `name`. The descriptor passes to the DIR stream only after
// fdopendir succeeds, so on failure UniqueFd still closes it.
DResult<DirStream> open_dir_stream(int at, const char* name) {
  fs::UniqueFd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Err(DaemonError::last_os_error());
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return Err(DaemonError::last_os_error());
  fd.release();
  return DirStream(d);
}

// Reads the next name other than "." and ".."; none at the end.
DResult<std::optional<std::string>> next_name(DIR* d) {
  for (;;) {
    // errno is cleared first because readdir returns null both at the end and on error; only a
    // changed errno tells the two apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return Err(DaemonError::last_os_error());
      return std::optional<std::string>{};
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    return std::optional<std::string>(std::string(name));
  }
}

DResult<void> write_all(int fd, std::string_view bytes) {
  if (auto written = fs::write_all(fd, bytes); !written) return Err(DaemonError::io(std::move(written).error()));
  return Ok{};
}

DaemonError not_regular_error() { return refusal("path is not a regular file"); }

// Writes `bytes` to `name` in `dir`, opened with `flags` and refused unless a regular file
// (fs::open_regular_file_for_writing_at: never through a link, never blocking on a FIFO,
// never opening a device). A folder or link keeps the open's error, as does anything under
// O_EXCL.
DResult<void> write_file_at(int dir, const std::string& name, int flags, std::string bytes) {
  // The stat filled by the open helper is not used further here.
  struct stat st {};
  auto fd = fs::open_regular_file_for_writing_at(dir, name, flags, st);
  if (!fd) {
    if (fs::is_not_regular_file_refusal(fd.error())) return Err(not_regular_error());
    return Err(DaemonError::io(std::move(fd).error()));
  }
  OV_TRY(write_all(fd.value().get(), bytes));
  // The descriptor is released and closed by hand so a failing close is reported, not ignored in a
  // destructor.
  if (::close(fd.value().release()) != 0) return Err(DaemonError::last_os_error());
  return Ok{};
}

DResult<void> write_target(const DeviceFileTarget& target, int flags, std::string bytes) {
  OV_ASSIGN_OR_RETURN(OpenedParent parent, open_target_parent(target));
  return write_file_at(parent.dir.get(), parent.name, flags, std::move(bytes));
}

// Removes the folder `name` in `parent` with everything in it, descriptor by descriptor.
DResult<void> remove_tree_at(int parent, const std::string& name) {
  {
    // All names are read before any is removed, so the stream is never read while its folder
    // changes. The block ends the stream before the folder itself is removed.
    OV_ASSIGN_OR_RETURN(DirStream dir, open_dir_stream(parent, name.c_str()));
    const int fd = ::dirfd(dir.get());
    std::vector<std::string> names;
    for (;;) {
      OV_ASSIGN_OR_RETURN(std::optional<std::string> next, next_name(dir.get()));
      if (!next) break;
      names.push_back(std::move(*next));
    }
    for (const std::string& child : names) {
      struct stat st {};
      // Links are checked without following them, so a link to a folder is unlinked, never
      // descended into. The first failure stops removal and leaves the rest in place.
      if (::fstatat(fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Err(DaemonError::last_os_error());
      if (S_ISDIR(st.st_mode)) {
        OV_TRY(remove_tree_at(fd, child));
      } else if (::unlinkat(fd, child.c_str(), 0) != 0) {
        return Err(DaemonError::last_os_error());
      }
    }
  }
  // By this point the folder is empty, so AT_REMOVEDIR can succeed.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return Err(DaemonError::last_os_error());
  return Ok{};
}

std::string entry_kind(mode_t mode) {
  if (S_ISDIR(mode)) return std::string(vocab::kEntryDirectory);
  if (S_ISREG(mode)) return std::string(vocab::kEntryFile);
  if (S_ISLNK(mode)) return std::string(vocab::kEntrySymlink);
  return std::string(vocab::kEntryOther);
}

// For example, name "a" gives "a" in the home, "/a" under "/" in full mode, and "docs/a" under
// "docs".
std::string entry_path(DeviceFileMode mode, const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;                                    // the home
  if (mode == DeviceFileMode::full && folder == "/") return "/" + name;  // the root
  return folder + "/" + name;
}

// The listing of a folder whose mode and path texts were normalised to `mode` and `folder`.
DResult<DeviceFileListResponse> list_folder(const DeviceFileTarget& target, DeviceFileMode mode,
                                            const std::string& folder) {
  // Opened with O_PATH first so the type can be checked before reading. "." then opens the checked
  // folder itself through that descriptor.
  OV_ASSIGN_OR_RETURN(fs::UniqueFd at, open_target(target, O_PATH));
  struct stat self {};
  if (::fstat(at.get(), &self) != 0) return Err(DaemonError::last_os_error());
  if (!S_ISDIR(self.st_mode)) return Err(refusal("path is not a directory"));
  OV_ASSIGN_OR_RETURN(DirStream dir, open_dir_stream(at.get(), "."));
  const int fd = ::dirfd(dir.get());

  struct Listed {
    DeviceFileEntry entry;
    std::string sort_key;
  };
  std::vector<Listed> listed;
  // Stops after kDeviceFileListingCap entries. Which entries make the cut depends on readdir
  // order, and sorting applies only to that subset.
  while (listed.size() < kDeviceFileListingCap) {
    OV_ASSIGN_OR_RETURN(std::optional<std::string> raw, next_name(dir.get()));
    if (!raw) break;
    struct stat st {};
    if (::fstatat(fd, raw->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Err(DaemonError::last_os_error());
    DeviceFileEntry e;
    e.kind = entry_kind(st.st_mode);
    if (S_ISREG(st.st_mode)) e.size_bytes = static_cast<std::uint64_t>(st.st_size);
    // A negative modification time leaves modified_at_iso unset.
    if (st.st_mtim.tv_sec >= 0) e.modified_at_iso = utc_iso_from_unix_seconds(static_cast<std::uint64_t>(st.st_mtim.tv_sec));
    // Read-only here means no write bit for owner, group or others.
    e.is_readonly = (st.st_mode & 0222) == 0;
    // A single name that fails validation fails the whole listing, not just that entry.
    OV_TRY(validate_device_file_name(*raw));
    e.name = decode_utf8_lossy(*raw);
    e.path = entry_path(mode, folder, e.name);
    std::string key = unicode_lower(e.name);
    listed.push_back(Listed{std::move(e), std::move(key)});
  }
  // Folders sort first, then entries sort by lowercased name; stable_sort keeps readdir order for
  // equal keys.
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    const bool a_dir = a.entry.kind == vocab::kEntryDirectory;
    const bool b_dir = b.entry.kind == vocab::kEntryDirectory;
    if (a_dir != b_dir) return a_dir;
    return a.sort_key < b.sort_key;  // char_traits<char> compares as unsigned bytes
  });

  DeviceFileListResponse out;
  out.mode = std::string(device_file_mode_text(mode));
  out.root_label = std::string(device_file_root_label(mode, folder));
  out.path = folder;
  out.entries.reserve(listed.size());
  for (Listed& l : listed) out.entries.push_back(std::move(l.entry));
  return out;
}

// Reads until end of file but never keeps more than one byte over the limit. The buffer starts at
// min(expected, limit)+1, so a file exactly at its stat size ends on a zero read. With expected
// 10, the buffer is 11: ten bytes then a zero read succeed, but an eleventh byte fills the buffer
// and it doubles to 22. Growth is capped at limit+1, so reaching limit+1 bytes means the file is
// too large.
DResult<std::string> read_limited(int fd, std::uint64_t expected_size) {
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(std::min(expected_size, kDeviceFileTransferLimit) + 1));
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (got > kDeviceFileTransferLimit) return Err(limit_error());
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(2 * got, kDeviceFileTransferLimit + 1)));
    }
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      // A read interrupted by a signal is simply retried.
      if (errno == EINTR) continue;
      return Err(DaemonError::last_os_error());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kDeviceFileTransferLimit) return Err(limit_error());
  bytes.resize(got);
  return bytes;
}

template <class Record>
json::Value to_result(Record record) {
  return cloud_messages::write_value(record);
}

using Operation = DResult<json::Value> (*)(ClaimDeviceFileOperationResponse&, const stdfs::path&);

// Goes back through the public listing entry, so mode and path are normalised again for the
// result.
DResult<json::Value> listing_value(std::string_view mode, std::string_view path, const stdfs::path& home) {
  OV_ASSIGN_OR_RETURN(DeviceFileListResponse listing, list_device_file_directory(mode, path, home));
  return to_result(std::move(listing));
}

DResult<json::Value> op_list_dir(ClaimDeviceFileOperationResponse& c, const stdfs::path& home) {
  return listing_value(c.mode, c.path, home);
}

DResult<json::Value> op_download(ClaimDeviceFileOperationResponse& c, const stdfs::path& home) {
  OV_ASSIGN_OR_RETURN(DeviceFileDownloadResponse download, download_device_file(c.mode, c.path, home));
  return to_result(std::move(download));
}

DResult<json::Value> op_write(ClaimDeviceFileOperationResponse& c, const stdfs::path& home) {
  OV_ASSIGN_OR_RETURN(std::string parent, device_file_parent_path(c.mode, c.path));
  DeviceFileTarget target;
  if (auto existing = resolve_device_file_for_delete(c.mode, c.path, home)) {
    OV_ASSIGN_OR_RETURN(DeviceFileMode mode, normalize_device_file_mode(c.mode));
    OV_TRY(reject_unsafe_existing_write_target(mode, existing->path));
    target = std::move(existing).value();
  } else {
    OV_ASSIGN_OR_RETURN(target, resolve_new_device_file(c.mode, c.path, home));
  }
  OV_ASSIGN_OR_RETURN(std::string bytes, decode_device_file_contents(std::move(c.contents_base64)));
  OV_TRY(write_target(target, c.append ? O_APPEND : O_TRUNC, std::move(bytes)));
  // The result is the listing of the parent folder, so the cloud sees the saved file in place.
  return listing_value(c.mode, parent, home);
}

DResult<json::Value> op_create(ClaimDeviceFileOperationResponse& c, const stdfs::path& home) {
  OV_ASSIGN_OR_RETURN(std::string parent, device_file_parent_path(c.mode, c.path));
  OV_ASSIGN_OR_RETURN(DeviceFileTarget target, resolve_new_device_file(c.mode, c.path, home));
  OV_ASSIGN_OR_RETURN(std::string bytes, decode_device_file_contents(std::move(c.contents_base64)));
  // O_EXCL makes an existing entry fail the create instead of overwriting it.
  OV_TRY(write_target(target, O_EXCL, std::move(bytes)));
  return listing_value(c.mode, parent, home);
}

// The target folder must already exist and be a directory, which is checked on an O_PATH
// descriptor. The file is written by name relative to that descriptor, so it lands in the folder
// just checked. Full mode also passes the restricted-path check. The listing returned is the
// folder itself, not its parent.
DResult<json::Value> op_upload(ClaimDeviceFileOperationResponse& c, const stdfs::path& home) {
  if (!c.file_name) return Err(refusal("upload file name is required"));
  OV_ASSIGN_OR_RETURN(DeviceFileMode mode, normalize_device_file_mode(c.mode));
  OV_TRY(validate_device_file_name(*c.file_name));
  OV_ASSIGN_OR_RETURN(DeviceFileTarget folder, resolve_existing_device_file(c.mode, c.path, home));
  OV_ASSIGN_OR_RETURN(fs::UniqueFd folder_fd, open_target(folder, O_PATH));
  struct stat st {};
  if (::fstat(folder_fd.get(), &st) != 0) return Err(DaemonError::last_os_error());
  if (!S_ISDIR(st.st_mode)) return Err(refusal("upload target is not a directory"));
  const stdfs::path target = folder.path / *c.file_name;
  OV_TRY(reject_unsafe_existing_write_target(mode, target));
  if (mode == DeviceFileMode::full) OV_TRY(reject_restricted_full_filesystem_path(target, false));
  OV_ASSIGN_OR_RETURN(std::string bytes, decode_device_file_contents(std::move(c.contents_base64)));
  OV_TRY(write_file_at(folder_fd.get(), *c.file_name, O_TRUNC, std::move(bytes)));
  return listing_value(c.mode, c.path, home);
}

DResult<json::Value> op_delete(ClaimDeviceFileOperationResponse& c, const stdfs::path& home) {
  OV_ASSIGN_OR_RETURN(std::string parent, device_file_parent_path(c.mode, c.path));
  OV_ASSIGN_OR_RETURN(DeviceFileTarget target, resolve_device_file_for_delete(c.mode, c.path, home));
  // The root is refused before anything is opened.
  OV_TRY(reject_root_delete(target.path));
  OV_ASSIGN_OR_RETURN(OpenedParent at, open_target_parent(target));
  struct stat st {};
  if (::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Err(DaemonError::last_os_error());
  }
  // A folder is removed with its contents only when recursive is set. Without it, AT_REMOVEDIR
  // fails on a non-empty folder. A link is removed itself, because the stat above did not follow
  // it.
  if (S_ISDIR(st.st_mode) && c.recursive) {
    OV_TRY(remove_tree_at(at.dir.get(), at.name));
  } else if (::unlinkat(at.dir.get(), at.name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    return Err(DaemonError::last_os_error());
  }
  return listing_value(c.mode, parent, home);
}

DResult<json::Value> op_create_directory(ClaimDeviceFileOperationResponse& c, const stdfs::path& home) {
  OV_ASSIGN_OR_RETURN(std::string parent, device_file_parent_path(c.mode, c.path));
  OV_ASSIGN_OR_RETURN(DeviceFileTarget target, resolve_new_device_file(c.mode, c.path, home));
  OV_ASSIGN_OR_RETURN(OpenedParent at, open_target_parent(target));
  // The entry's own status: a link in its place is not a folder, whatever it points to, so
  // a folder is never reported as made where only a link stands.
  struct stat st {};
  // An existing folder counts as success, so repeating the request is harmless.
  if (::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISDIR(st.st_mode)) return Err(refusal("target path already exists and is not a directory"));
  } else if (errno != ENOENT) {
    return Err(DaemonError::last_os_error());
  } else if (::mkdirat(at.dir.get(), at.name.c_str(), 0777) != 0) {
    return Err(DaemonError::last_os_error());
  }
  return listing_value(c.mode, parent, home);
}

struct OperationEntry {
  std::string_view name;
  std::string_view label;
  Operation run;
};

// Lookup is by exact name. If two entries shared a name, the later one would win.
constexpr OperationEntry kOperations[] = {
    {vocab::kFileListDir, "Listed files", op_list_dir},
    {vocab::kFileDownload, "Prepared file download", op_download},
    {vocab::kFileWrite, "Saved file", op_write},
    {vocab::kFileCreate, "Created file", op_create},
    {vocab::kFileUpload, "Uploaded file", op_upload},
    {vocab::kFileDeletePath, "Deleted path", op_delete},
    {vocab::kFileCreateDirectory, "Created folder", op_create_directory},
};

// A failed completion carries no result value, only the summary text.
CompleteDeviceFileOperationRequest failed(const DaemonError& error) {
  return CompleteDeviceFileOperationRequest{std::string(vocab::kFileOperationFailed),
                                            "Ostrel file operation failed: " + error.display(), std::nullopt};
}

}  // namespace

// Never returns an error. An unknown operation or a handler failure becomes a failed completion.
// The success summary uses the raw claim texts: label "Saved file", mode M and path P give "Saved
// file in M mode at 'P'.".
CompleteDeviceFileOperationRequest complete_claimed_file_operation(ClaimDeviceFileOperationResponse claim,
                                                                   const stdfs::path& home) {
  const OperationEntry* entry = nullptr;
  for (const auto& e : kOperations) {
    if (e.name == claim.operation) entry = &e;
  }
  if (entry == nullptr) return failed(refusal("unsupported file operation '" + claim.operation + "'"));
  auto result = entry->run(claim, home);
  if (!result) return failed(result.error());
  return CompleteDeviceFileOperationRequest{
      std::string(vocab::kFileOperationSucceeded),
      std::string(entry->label) + " in " + claim.mode + " mode at '" + claim.path + "'.",
      std::move(result).value()};
}

DResult<DeviceFileListResponse> list_device_file_directory(std::string_view mode, std::string_view path,
                                                           const stdfs::path& home) {
  OV_ASSIGN_OR_RETURN(DeviceFileMode m, normalize_device_file_mode(mode));
  // The normalised mode and folder are used only in the response. The target is resolved again
  // from the raw texts.
  OV_ASSIGN_OR_RETURN(std::string folder, normalize_device_file_path(m, path));
  OV_ASSIGN_OR_RETURN(DeviceFileTarget target, resolve_existing_device_file(mode, path, home));
  return list_folder(target, m, folder);
}

DResult<DeviceFileDownloadResponse> download_device_file(std::string_view mode, std::string_view path,
                                                         const stdfs::path& home) {
  // Called only for its error; an unknown mode is refused before any path work.
  OV_TRY(normalize_device_file_mode(mode));
  OV_ASSIGN_OR_RETURN(DeviceFileTarget target, resolve_existing_device_file(mode, path, home));
  // The type is read from a path descriptor first, so a socket or device is refused without
  // being opened; the read descriptor is checked again in case the entry was swapped.
  {
    OV_ASSIGN_OR_RETURN(fs::UniqueFd entry, open_target(target, O_PATH));
    struct stat st {};
    if (::fstat(entry.get(), &st) != 0) return Err(DaemonError::last_os_error());
    if (!S_ISREG(st.st_mode)) return Err(not_regular_error());
  }
  // O_NONBLOCK keeps a FIFO that was swapped in after the first check from blocking the open.
  OV_ASSIGN_OR_RETURN(fs::UniqueFd fd, open_target(target, O_RDONLY | O_NONBLOCK));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err(DaemonError::last_os_error());
  if (!S_ISREG(st.st_mode)) return Err(not_regular_error());
  // The size is checked before reading so an oversize file is refused without reading it.
  // read_limited still catches growth during the read.
  if (static_cast<std::uint64_t>(st.st_size) > kDeviceFileTransferLimit) return Err(limit_error());

  DeviceFileDownloadResponse out;
  // A path with no final name part falls back to "download.bin".
  out.file_name = target.path.has_filename() ? decode_utf8_lossy(target.path.filename().string()) : "download.bin";
  out.content_type = std::string(vocab::kOctetStream);
  {
    OV_ASSIGN_OR_RETURN(std::string bytes, read_limited(fd.get(), static_cast<std::uint64_t>(st.st_size)));
    out.byte_count = bytes.size();
    out.contents_base64 = base64_encode(bytes);
  }
  return out;
}

DResult<std::string> decode_device_file_contents(std::optional<std::string> contents_base64) {
  if (!contents_base64) return Err(refusal("file content is required"));
  const std::string_view text = trim_unicode_white_space(*contents_base64);
  // The encoded length is bounded before decoding so oversize input is refused cheaply. The
  // decoded size is checked again afterwards.
  if (text.size() > kDeviceFileMaxBase64Length) return Err(limit_error());
  auto decoded = base64_decode_strict(text);
  if (!decoded) return Err(refusal("invalid base64 file content: " + decoded.error()));
  if (decoded->size() > kDeviceFileTransferLimit) return Err(limit_error());
  return std::move(decoded).value();
}

}  // namespace ov::shell_files

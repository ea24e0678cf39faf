#include "daemon/shell_files/file_roots.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace ov::shell_files {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::array<std::string_view, 4> kRestrictedPrefixes = {"/dev", "/proc", "/run", "/sys"};

DaemonError refusal(std::string text) { return DaemonError::message(std::move(text)); }
DaemonError os_error(int code) { return DaemonError(IoError::from_errno(code)); }

// realpath(3): the entry must exist; every link is followed.
DResult<stdfs::path> canonical_path(const stdfs::path& path) {
  if (path.native().find('\0') != std::string::npos) return Err(DaemonError(IoError::nul_in_path()));
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return Err(DaemonError::last_os_error());
  stdfs::path out(resolved);
  std::free(resolved);
  return out;
}

// The home as a plain absolute text without a trailing separator.
stdfs::path without_trailing_separator(const stdfs::path& p) {
  stdfs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
  return n;
}

std::vector<std::string_view> split_segments(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    out.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// The mode and the normalised path of a claim's two texts, mode first.
struct Normalized {
  DeviceFileMode mode;
  std::string path;
};

DResult<Normalized> normalize_both(std::string_view mode_text, std::string_view path_text) {
  OV_ASSIGN_OR_RETURN(DeviceFileMode mode, normalize_device_file_mode(mode_text));
  OV_ASSIGN_OR_RETURN(std::string path, normalize_device_file_path(mode, path_text));
  return Normalized{mode, std::move(path)};
}

bool is_root_text(const Normalized& n) { return n.path.empty() || n.path == "/"; }

// The parent and final segment of a new entry or delete target; `n` is not the root.
DResult<DeviceFileTarget> resolve_in_parent(const Normalized& n, const stdfs::path& home) {
  if (n.mode == DeviceFileMode::full) {
    const stdfs::path path(n.path);
    OV_TRY(reject_restricted_full_filesystem_path(path, false));
    OV_ASSIGN_OR_RETURN(stdfs::path parent, canonical_path(path.parent_path()));
    OV_TRY(reject_restricted_full_filesystem_path(parent, true));
    // A parent that is a link to "/" puts the entry itself under a restricted prefix.
    stdfs::path target = parent / path.filename();
    OV_TRY(reject_restricted_full_filesystem_path(target, false));
    return DeviceFileTarget{n.mode, stdfs::path("/"), std::move(target)};
  }
  OV_ASSIGN_OR_RETURN(stdfs::path root, ensure_ostrel_home_root(home));
  const stdfs::path joined = root / n.path;
  OV_ASSIGN_OR_RETURN(stdfs::path parent, canonical_path(joined.parent_path()));
  OV_TRY(ensure_path_inside_root(root, parent));
  return DeviceFileTarget{n.mode, std::move(root), parent / joined.filename()};
}

long raw_openat2(int dirfd, const char* path, int flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = resolve;
  return ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
}

// `path` relative to `root`, "." for the root itself; the escape text when it is not under.
DResult<std::string> relative_below(const stdfs::path& root, const stdfs::path& path) {
  OV_TRY(ensure_path_inside_root(root, path));
  std::string rel = path.lexically_relative(root).string();
  if (rel.empty()) rel = ".";
  return rel;
}

// One folder of the home's data tree: made when missing, then opened without following a
// link and handed back for the owner change.
DResult<fs::UniqueFd> open_home_folder(int parent_fd, const char* name, const std::string& shown) {
  if (::mkdirat(parent_fd, name, 0777) != 0 && errno != EEXIST) return Err(DaemonError::last_os_error());
  fs::UniqueFd fd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return fd;
  const int code = errno;
  struct stat st {};
  if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return Err(refusal("Ostrel Home folder '" + shown + "' is a symbolic link"));
  }
  return Err(os_error(code));
}

}  // namespace

std::string_view device_file_mode_text(DeviceFileMode mode) {
  return mode == DeviceFileMode::full ? "full" : "ostrel";
}

DResult<DeviceFileMode> normalize_device_file_mode(std::string_view mode) {
  const std::string_view t = trim_unicode_white_space(mode);
  if (t.empty() || t == "ostrel" || t == "ostrelHome" || t == "ostrel-home") return DeviceFileMode::ostrel;
  if (t == "full" || t == "fullFilesystem" || t == "full-filesystem") return DeviceFileMode::full;
  return Err(refusal("unsupported file access mode '" + std::string(t) + "'"));
}

DResult<std::string> normalize_device_file_path(DeviceFileMode mode, std::string_view path) {
  const bool full = mode == DeviceFileMode::full;
  const std::string root_text = full ? "/" : "";
  std::string text(trim_unicode_white_space(path));
  if (text.empty()) return root_text;
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (text.size() > kMaxPathBytes) return Err(refusal("file path is too long"));
  if (text.find('\0') != std::string::npos) return Err(refusal("file path contains a NUL byte"));
  if (text == ".") return root_text;
  if (text.front() == '/' && !full) return Err(refusal("Ostrel Home paths must be relative"));
  std::string out;
  for (std::string_view segment : split_segments(text)) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return Err(refusal("file paths cannot contain traversal segments"));
    if (full || !out.empty()) out += '/';
    out.append(segment);
  }
  if (out.empty()) return root_text;
  return out;
}

DResult<std::string> device_file_parent_path(std::string_view mode, std::string_view path) {
  OV_ASSIGN_OR_RETURN(Normalized n, normalize_both(mode, path));
  const std::size_t slash = n.path.rfind('/');
  if (slash == std::string::npos) return std::string();  // ostrel: "a" and "" give ""
  if (slash == 0) return std::string(n.mode == DeviceFileMode::full ? "/" : "");
  return n.path.substr(0, slash);
}

std::string_view device_file_root_label(DeviceFileMode mode, std::string_view normalized_path) {
  if (mode == DeviceFileMode::full) return "Full filesystem";
  if (normalized_path == kYeltDataFolder ||
      (normalized_path.starts_with(kYeltDataFolder) && normalized_path.size() > kYeltDataFolder.size() &&
       normalized_path[kYeltDataFolder.size()] == '/')) {
    return "Yelt Data";
  }
  return "OSTREL_HOME";
}

DResult<stdfs::path> ensure_ostrel_home_root(const stdfs::path& home) {
  if (auto made = fs::create_dir_all(home); !made) return Err(DaemonError(std::move(made).error()));
  OV_ASSIGN_OR_RETURN(stdfs::path root, canonical_path(home));
  const stdfs::path expected = without_trailing_separator(home);
  if (root != expected) {
    return Err(refusal("Ostrel Home root '" + expected.string() + "' resolves to '" + root.string() +
                       "' through a symbolic link"));
  }
  fs::UniqueFd slash(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!slash) return Err(DaemonError::last_os_error());
  OV_ASSIGN_OR_RETURN(fs::UniqueFd root_fd, open_beneath_root(slash.get(), "/", root, O_PATH | O_DIRECTORY));
  struct stat owner {};
  if (::fstat(root_fd.get(), &owner) != 0) return Err(DaemonError::last_os_error());

  const std::string data_name(kYeltDataFolder);
  OV_ASSIGN_OR_RETURN(fs::UniqueFd data, open_home_folder(root_fd.get(), data_name.c_str(), data_name));
  OV_ASSIGN_OR_RETURN(fs::UniqueFd projects, open_home_folder(data.get(), "Projects", data_name + "/Projects"));
  OV_ASSIGN_OR_RETURN(fs::UniqueFd sessions, open_home_folder(data.get(), "Sessions", data_name + "/Sessions"));
  for (const fs::UniqueFd* folder : {&data, &projects, &sessions}) {
    if (::fchown(folder->get(), owner.st_uid, owner.st_gid) != 0) return Err(DaemonError::last_os_error());
  }
  return root;
}

DResult<void> ensure_path_inside_root(const stdfs::path& root, const stdfs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // A trailing separator of the root adds an empty last element; it matches anything.
    if (r->empty() && std::next(r) == root.end()) break;
    if (p == path.end() || *r != *p) return Err(refusal("resolved path escapes the Ostrel Home root"));
  }
  return Ok{};
}

DResult<DeviceFileTarget> resolve_existing_device_file(std::string_view mode, std::string_view path,
                                                       const stdfs::path& home) {
  OV_ASSIGN_OR_RETURN(Normalized n, normalize_both(mode, path));
  if (n.mode == DeviceFileMode::full) {
    OV_ASSIGN_OR_RETURN(stdfs::path canonical, canonical_path(n.path));
    OV_TRY(reject_restricted_full_filesystem_path(canonical, true));
    return DeviceFileTarget{n.mode, stdfs::path("/"), std::move(canonical)};
  }
  OV_ASSIGN_OR_RETURN(stdfs::path root, ensure_ostrel_home_root(home));
  OV_ASSIGN_OR_RETURN(stdfs::path canonical, canonical_path(n.path.empty() ? root : root / n.path));
  OV_TRY(ensure_path_inside_root(root, canonical));
  return DeviceFileTarget{n.mode, std::move(root), std::move(canonical)};
}

DResult<DeviceFileTarget> resolve_new_device_file(std::string_view mode, std::string_view path,
                                                  const stdfs::path& home) {
  OV_ASSIGN_OR_RETURN(Normalized n, normalize_both(mode, path));
  if (is_root_text(n)) return Err(refusal("a file or directory name is required"));
  return resolve_in_parent(n, home);
}

DResult<DeviceFileTarget> resolve_device_file_for_delete(std::string_view mode, std::string_view path,
                                                         const stdfs::path& home) {
  OV_ASSIGN_OR_RETURN(Normalized n, normalize_both(mode, path));
  if (is_root_text(n)) return Err(refusal("refusing to delete a file-manager root"));
  OV_ASSIGN_OR_RETURN(DeviceFileTarget target, resolve_in_parent(n, home));
  struct stat st {};
  if (::lstat(target.path.c_str(), &st) != 0) return Err(DaemonError::last_os_error());
  return target;
}

DResult<stdfs::path> resolve_existing_device_file_path(std::string_view mode, std::string_view path,
                                                       const stdfs::path& home) {
  OV_ASSIGN_OR_RETURN(DeviceFileTarget t, resolve_existing_device_file(mode, path, home));
  return std::move(t.path);
}

DResult<stdfs::path> resolve_new_device_file_path(std::string_view mode, std::string_view path,
                                                  const stdfs::path& home) {
  OV_ASSIGN_OR_RETURN(DeviceFileTarget t, resolve_new_device_file(mode, path, home));
  return std::move(t.path);
}

DResult<stdfs::path> resolve_device_file_path_for_delete(std::string_view mode, std::string_view path,
                                                         const stdfs::path& home) {
  OV_ASSIGN_OR_RETURN(DeviceFileTarget t, resolve_device_file_for_delete(mode, path, home));
  return std::move(t.path);
}

DResult<void> reject_restricted_full_filesystem_path(const stdfs::path& path, bool allow_root) {
  if (!allow_root && path == "/") return Err(refusal("refusing to modify the filesystem root"));
  for (std::string_view prefix : kRestrictedPrefixes) {
    if (ensure_path_inside_root(stdfs::path(prefix), path)) {
      return Err(refusal("refusing to manage restricted virtual filesystem path '" + std::string(prefix) + "'"));
    }
  }
  return Ok{};
}

DResult<void> reject_root_delete(const stdfs::path& path) {
  if (path == "/") return Err(refusal("refusing to delete the filesystem root"));
  return Ok{};
}

DResult<void> reject_unsafe_existing_write_target(DeviceFileMode mode, const stdfs::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return Ok{};
  if (S_ISLNK(st.st_mode)) return Err(refusal("refusing to overwrite a symbolic link"));
  if (mode == DeviceFileMode::full) {
    OV_ASSIGN_OR_RETURN(stdfs::path canonical, canonical_path(target));
    OV_TRY(reject_restricted_full_filesystem_path(canonical, true));
  }
  return Ok{};
}

DResult<void> validate_device_file_name(std::string_view name) {
  const std::string_view t = trim_unicode_white_space(name);
  if (t.empty() || t.size() > kMaxNameBytes || t == "." || t == ".." ||
      t.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return Err(refusal("file names must be a single path segment"));
  }
  return Ok{};
}

// ---------------------------------------------------------------------------------------

DResult<fs::UniqueFd> open_device_file_root(const DeviceFileTarget& target) {
  fs::UniqueFd slash(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!slash) return Err(DaemonError::last_os_error());
  if (target.mode == DeviceFileMode::full) return slash;
  return open_beneath_root(slash.get(), "/", target.root, O_PATH | O_DIRECTORY);
}

DResult<fs::UniqueFd> open_beneath_root(int root_fd, const stdfs::path& root, const stdfs::path& path, int flags) {
  OV_ASSIGN_OR_RETURN(std::string rel, relative_below(root, path));
  const long fd = raw_openat2(root_fd, rel.c_str(), flags | O_CLOEXEC,
                              RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (fd >= 0) return fs::UniqueFd(static_cast<int>(fd));
  if (errno != ENOSYS) return Err(DaemonError::last_os_error());
  return open_beneath_root_by_walk(root_fd, root, path, flags);
}

DResult<fs::UniqueFd> open_beneath_root_by_walk(int root_fd, const stdfs::path& root, const stdfs::path& path,
                                                int flags) {
  OV_ASSIGN_OR_RETURN(std::string rel, relative_below(root, path));
  std::vector<std::string_view> segments;
  for (std::string_view s : split_segments(rel)) {
    if (s.empty() || s == ".") continue;
    if (s == "..") return Err(os_error(EXDEV));
    segments.push_back(s);
  }
  if (segments.empty()) {
    fs::UniqueFd self(::openat(root_fd, ".", flags | O_CLOEXEC));
    if (!self) return Err(DaemonError::last_os_error());
    return self;
  }
  fs::UniqueFd current;
  int at = root_fd;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string name(segments[i]);
    const bool last = i + 1 == segments.size();
    const int how = last ? flags | O_NOFOLLOW | O_CLOEXEC : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    fs::UniqueFd next(::openat(at, name.c_str(), how));
    if (!next) return Err(DaemonError::last_os_error());
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing: refuse it here.
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return Err(DaemonError::last_os_error());
    if (S_ISLNK(st.st_mode)) return Err(os_error(ELOOP));
    current = std::move(next);
    at = current.get();
  }
  return current;
}

DResult<OpenedParent> open_target_parent(const DeviceFileTarget& target) {
  OV_ASSIGN_OR_RETURN(fs::UniqueFd root, open_device_file_root(target));
  if (target.path == target.root || !target.path.has_filename()) {
    return Err(refusal("a file or directory name is required"));
  }
  OV_ASSIGN_OR_RETURN(fs::UniqueFd dir,
                      open_beneath_root(root.get(), target.root, target.path.parent_path(), O_PATH | O_DIRECTORY));
  return OpenedParent{std::move(dir), target.path.filename().string()};
}

DResult<fs::UniqueFd> open_target(const DeviceFileTarget& target, int flags) {
  OV_ASSIGN_OR_RETURN(fs::UniqueFd root, open_device_file_root(target));
  return open_beneath_root(root.get(), target.root, target.path, flags);
}

}  // namespace ov::shell_files

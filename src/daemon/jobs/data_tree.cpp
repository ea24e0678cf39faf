/*
 * Implements DataTreeWriter, which reaches every folder below the base by descriptor. Each
 * component is created with mkdirat and opened with O_NOFOLLOW relative to its parent's
 * descriptor, and files are opened in their folder's descriptor. The open_ map caches each
 * folder's descriptor under its normalized key, so a writer opens any folder once and closes all
 * of them in its destructor. Owners are given to folders at or below the `below` part and to every
 * file written.
 */
#include "daemon/jobs/data_tree.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ov::jobs {
namespace {

DResult<void> checked_name(const std::string& name) {
  // A NUL would end the name early at the system call, so it is refused as an I/O error before any
  // call is made.
  if (name.find('\0') != std::string::npos) return Err(DaemonError::io(IoError::nul_in_path()));
  return Ok();
}

// A path below the base as one text: "" for the base itself, no "." parts.
std::string key_of(const std::filesystem::path& below_base) {
  // For example, "a/./b/" normalizes to "a/b/" and becomes "a/b", while "." becomes "", so equal
  // paths share one cache key.
  const std::string key = below_base.lexically_normal().generic_string();
  if (key == ".") return "";
  if (key.ends_with('/')) return key.substr(0, key.size() - 1);
  return key;
}

bool at_or_below(const std::string& key, const std::string& folder) {
  // The character check keeps "ab" from counting as below "a": with folder "a", the key "a/b"
  // passes and "ab" fails. An empty folder covers every key. Reading key[folder.size()] stays in
  // range because a key that starts with folder and differs from it is longer.
  return folder.empty() || key == folder || (key.starts_with(folder) && key[folder.size()] == '/');
}

DaemonError refused(const std::string& shown, std::string_view what) {
  return DaemonError::io(IoError::other("'" + shown + "' " + std::string(what)));
}

// "'{path}': {system text}".
DaemonError path_error(int code, const std::string& shown) {
  IoError e = IoError::from_errno(code);
  e.message = "'" + shown + "': " + e.message;
  return DaemonError::io(std::move(e));
}

// The failure to open: what the entry there really is when that explains it (a link, or
// the wrong kind of entry), else the system's error `code`.
DaemonError open_error(int code, int dir_fd, const std::string& name, const std::string& shown, bool want_folder) {
  struct stat st {};
  // The entry is examined without following a link, so a link reports itself rather than its
  // target. When even the stat fails, the system's original code is reported.
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return refused(shown, "is a symbolic link");
    if (want_folder && !S_ISDIR(st.st_mode)) return refused(shown, "is not a folder");
    if (!want_folder && !S_ISREG(st.st_mode)) return refused(shown, "is not a regular file");
  }
  return path_error(code, shown);
}

DResult<void> give_owner(int fd, const std::optional<fs::FileOwner>& owner, const std::string& shown) {
  if (owner && ::fchown(fd, owner->uid, owner->gid) != 0) return Err(path_error(errno, shown));
  return Ok();
}

}  // namespace

DataTreeWriter::~DataTreeWriter() {
  // Every cached descriptor is closed here, including the base's.
  for (auto& [path, fd] : open_) ::close(fd);
}

std::string DataTreeWriter::shown(const std::filesystem::path& below_base) const {
  const std::string key = key_of(below_base);
  return (key.empty() ? folder_.base : folder_.base / key).string();
}

DResult<int> DataTreeWriter::open_dir(const std::filesystem::path& below_base) {
  const std::string key = key_of(below_base);
  // A cached folder is returned as it is, so its owner is given only on the first open.
  if (auto it = open_.find(key); it != open_.end()) return it->second;
  int fd = -1;
  if (key.empty()) {
    OV_TRY(checked_name(folder_.base.native()));
    // Only the base is opened as given, with links followed; an empty base means the current
    // folder.
    const std::string base = folder_.base.empty() ? "." : folder_.base.native();
    fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      const int code = errno;
      return Err(path_error(code, shown(key)));
    }
  } else {
    const std::filesystem::path p(key);
    // The recursion opens each ancestor first. For "a/b" it opens "", then "a", then "b", each
    // relative to the one before.
    OV_ASSIGN_OR_RETURN(int parent, open_dir(p.parent_path()));
    const std::string name = p.filename().native();
    OV_TRY(checked_name(name));
    // EEXIST is tolerated, and the existing entry is opened next. If it is a link or a file, the
    // openat with O_NOFOLLOW and O_DIRECTORY fails and open_error names what it is.
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
      const int code = errno;
      return Err(open_error(code, parent, name, shown(key), true));
    }
    fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      const int code = errno;
      return Err(open_error(code, parent, name, shown(key), true));
    }
  }
  // The descriptor is cached before its owner is given, so if give_owner fails the destructor
  // still closes it.
  open_.emplace(key, fd);
  // The base never changes owner, and folders between the base and `below` keep theirs.
  if (!key.empty() && at_or_below(key, key_of(folder_.below))) OV_TRY(give_owner(fd, folder_.owner, shown(key)));
  return fd;
}

DResult<void> DataTreeWriter::make_dirs(const std::filesystem::path& rel) {
  OV_TRY(open_dir(folder_.below / rel));
  return Ok();
}

DResult<void> DataTreeWriter::write_file(const std::filesystem::path& rel, std::string_view text) {
  const std::filesystem::path full = folder_.below / rel;
  OV_ASSIGN_OR_RETURN(int dir, open_dir(full.parent_path()));
  const std::string name = full.filename().native();
  OV_TRY(checked_name(name));
  const std::string path = shown(full);
  // Neither truncated nor written before it is known to be a regular file of its own.
  struct stat st {};
  auto opened = fs::open_regular_file_for_writing_at(dir, name, 0, st);
  if (!opened) {
    IoError e = std::move(opened).error();
    if (fs::is_not_regular_file_refusal(e)) return Err(refused(path, "is not a regular file"));
    // An os_code of 0 leaves no system text to describe the failure, so the helper's own message
    // is shown with the path.
    if (e.os_code == 0) return Err(DaemonError::io(IoError::other("'" + path + "': " + e.message)));
    return Err(open_error(e.os_code, dir, name, path, false));
  }
  fs::UniqueFd fd = std::move(opened).value();
  // A hard link shares its file with another name, possibly outside the tree.
  if (st.st_nlink != 1) return Err(refused(path, "has more than one hard link"));
  // The owner is given before the file is truncated or written.
  OV_TRY(give_owner(fd.get(), folder_.owner, path));
  if (::ftruncate(fd.get(), 0) != 0) return Err(path_error(errno, path));
  if (auto written = fs::write_all(fd.get(), text); !written) return Err(path_error(written.error().os_code, path));
  // The descriptor is released into close so that a failing close is reported as an error.
  if (::close(fd.release()) != 0) return Err(path_error(errno, path));
  return Ok();
}

DResult<std::optional<fs::FileOwner>> DataTreeWriter::foreign_owner() {
  // The folder is checked first and the base (the empty path) second, and the first one owned by
  // another user wins. open_dir creates the folder if it is missing, so this check can create
  // folders.
  for (const std::filesystem::path& below : {folder_.below, std::filesystem::path()}) {
    OV_ASSIGN_OR_RETURN(int fd, open_dir(below));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int code = errno;
      return Err(path_error(code, shown(below)));
    }
    if (st.st_uid != ::geteuid()) return std::optional<fs::FileOwner>(fs::FileOwner{st.st_uid, st.st_gid});
  }
  return std::optional<fs::FileOwner>();
}

}  // namespace ov::jobs

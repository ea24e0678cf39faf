#include "daemon/jobs/data_tree.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ov::jobs {
namespace {

DResult<void> checked_name(const std::string& name) {
  if (name.find('\0') != std::string::npos) return Err(DaemonError::io(IoError::nul_in_path()));
  return Ok();
}

}  // namespace

DataTreeWriter::~DataTreeWriter() {
  for (auto& [path, fd] : open_) ::close(fd);
}

DResult<int> DataTreeWriter::open_dir(const std::filesystem::path& below_base) {
  const std::string key = below_base.lexically_normal().generic_string();
  const std::string lookup = key == "." ? "" : key;
  if (auto it = open_.find(lookup); it != open_.end()) return it->second;
  int fd = -1;
  if (lookup.empty()) {
    OV_TRY(checked_name(folder_.base.native()));
    const std::string base = folder_.base.empty() ? "." : folder_.base.native();
    fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Err(DaemonError::last_os_error());
  } else {
    const std::filesystem::path p(lookup);
    OV_ASSIGN_OR_RETURN(int parent, open_dir(p.parent_path()));
    const std::string name = p.filename().native();
    OV_TRY(checked_name(name));
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return Err(DaemonError::last_os_error());
    fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Err(DaemonError::last_os_error());
  }
  open_.emplace(lookup, fd);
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
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Err(DaemonError::last_os_error());
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const DaemonError e = DaemonError::last_os_error();
      ::close(fd);
      return Err(e);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return Err(DaemonError::last_os_error());
  return Ok();
}

}  // namespace ov::jobs

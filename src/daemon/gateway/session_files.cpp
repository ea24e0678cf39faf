/*
 * Snapshots the regular files under a cloud session's folder and compares two snapshots to list
 * the files a turn created or changed. The capture checks the session id, confirms that the folder
 * resolves inside the agent home, and opens it beneath the home root. The recursive walk then runs
 * on directory descriptors with O_NOFOLLOW and AT_SYMLINK_NOFOLLOW. The diff keeps each path whose
 * stamp is new or different and attaches a content type found from the file extension.
 */
#include "daemon/gateway/session_files.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "daemon/shell_files/file_roots.hpp"

namespace ov::gateway {

namespace {

using fs::UniqueFd;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

DResult<UniqueFd> open_dir_at(int parent, const char* name) {
  const int fd = ::openat(parent, name, kDirFlags);
  // errno is read right after the failed openat, before any other call can overwrite it.
  if (fd < 0) return Err(DaemonError::last_os_error());
  return UniqueFd(fd);
}

// Pre-epoch times give 0; otherwise seconds and nanoseconds become milliseconds, so tv_sec 2 with
// tv_nsec 500000000 gives 2500.
std::uint64_t modified_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

DResult<void> collect_from(UniqueFd dir, const std::string& prefix, GatewaySessionSnapshot& snapshot) {
  // fdopendir takes over the descriptor on success, so it is released from the UniqueFd next,
  // because both closing it would close it twice.
  DIR* stream = ::fdopendir(dir.get());
  if (!stream) return Err(DaemonError::last_os_error());
  dir.release();  // owned by the stream now
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{stream};

  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared first and checked
    // afterwards to tell the two apart.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (!entry) {
      if (errno != 0) return Err(DaemonError::last_os_error());
      return Ok{};
    }
    const std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    const std::string name = decode_utf8_lossy(raw);
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    struct stat st {};
    // Because links are not followed, a symbolic link stats as a link; it is neither S_ISREG nor
    // S_ISDIR, so it falls through both branches and is skipped.
    if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Err(DaemonError::last_os_error());
    }
    if (S_ISREG(st.st_mode)) {
      snapshot[path] = SessionFileStamp{modified_ms(st), static_cast<std::uint64_t>(st.st_size)};
    } else if (S_ISDIR(st.st_mode)) {
      // A child directory is opened relative to this stream's descriptor with O_NOFOLLOW, and an
      // error anywhere in the recursion aborts the whole walk.
      OV_ASSIGN_OR_RETURN(UniqueFd child, open_dir_at(::dirfd(stream), entry->d_name));
      OV_TRY(collect_from(std::move(child), path, snapshot));
    }
  }
}

// These ids could leave the Sessions folder or nest below it when appended as a path component, so
// they are rejected.
bool is_unsafe_session_name(std::string_view id) {
  return id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
         id.find('\\') != std::string_view::npos;
}

DResult<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto out = std::filesystem::canonical(path, ec);
  if (ec) return Err(DaemonError(IoError::from_errno(ec.value())));
  return out;
}

}  // namespace

DResult<void> collect_gateway_session_file_snapshot(const std::filesystem::path& dir, std::string_view prefix,
                                                    GatewaySessionSnapshot& snapshot) {
  OV_ASSIGN_OR_RETURN(UniqueFd fd, open_dir_at(AT_FDCWD, dir.c_str()));
  return collect_from(std::move(fd), std::string(prefix), snapshot);
}

DResult<GatewaySessionSnapshot> capture_gateway_session_file_snapshot_for_turn(std::string_view cloud_session_id,
                                                                               const GatewayPaths& paths) {
  // The home root is ensured before the id is checked, so a failure there fails even a capture for
  // a blank id.
  OV_ASSIGN_OR_RETURN(std::filesystem::path home, shell_files::ensure_ostrel_home_root(paths.agent_home));
  const std::string_view id = trim_unicode_white_space(cloud_session_id);
  if (is_unsafe_session_name(id)) return GatewaySessionSnapshot{};
  const std::filesystem::path folder = home / ".yelt_me_data" / "Sessions" / std::string(id);
  struct stat st {};
  // stat follows links, so this only tests that the folder exists; a missing folder means the turn
  // has no files yet.
  if (::stat(folder.c_str(), &st) != 0) return GatewaySessionSnapshot{};

  OV_ASSIGN_OR_RETURN(std::filesystem::path root, canonical_path(home));
  OV_ASSIGN_OR_RETURN(std::filesystem::path resolved, canonical_path(folder));
  OV_TRY(shell_files::ensure_path_inside_root(root, resolved));
  // Reached from the root with no link followed, so a folder swapped for a link since the
  // checks above is refused rather than walked.
  const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0) return Err(DaemonError::last_os_error());
  const UniqueFd root_dir(root_fd);
  OV_ASSIGN_OR_RETURN(UniqueFd dir,
                      shell_files::open_beneath_root(root_dir.get(), root, resolved, O_RDONLY | O_DIRECTORY));
  GatewaySessionSnapshot snapshot;
  // The empty prefix keys entries as "a.md" or "out/a.md", relative to the session folder.
  OV_TRY(collect_from(std::move(dir), "", snapshot));
  return snapshot;
}

std::vector<cloud_messages::CompleteGatewayTurnGeneratedFile> build_gateway_turn_generated_files(
    std::string_view cloud_session_id, const GatewaySessionSnapshot& before, const GatewaySessionSnapshot& after) {
  const std::string folder =
      ".yelt_me_data/Sessions/" + std::string(trim_unicode_white_space(cloud_session_id)) + "/";
  std::vector<cloud_messages::CompleteGatewayTurnGeneratedFile> files;
  for (const auto& [relative, stamp] : after) {
    // An entry that is present in both snapshots with equal time and size is unchanged, so it is
    // skipped; entries found only in `before` are ignored.
    if (auto old = before.find(relative); old != before.end() && old->second == stamp) continue;
    std::string_view rel = relative;
    while (rel.starts_with('/')) rel.remove_prefix(1);
    files.push_back({folder + std::string(rel), gateway_file_content_type(rel), stamp.size});
  }
  return files;
}

std::string gateway_file_content_type(std::string_view relative_path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"md", "text/markdown"},       {"sh", "text/x-shellscript"},   {"ts", "text/plain"},
      {"csv", "text/csv"},           {"css", "text/css"},            {"gif", "image/gif"},
      {"htm", "text/html"},          {"jpg", "image/jpeg"},          {"log", "text/plain"},
      {"sql", "text/plain"},         {"txt", "text/plain"},          {"pdf", "application/pdf"},
      {"png", "image/png"},          {"xml", "application/xml"},     {"yml", "application/yaml"},
      {"zip", "application/zip"},    {"html", "text/html"},          {"jpeg", "image/jpeg"},
      {"json", "application/json"},  {"text", "text/plain"},         {"toml", "application/toml"},
      {"webp", "image/webp"},        {"yaml", "application/yaml"},
  };
  std::string_view name = relative_path;
  // Only the last component is examined, so a dot in a directory name does not count as an
  // extension.
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const auto dot = name.rfind('.');
  // A dot at position 0 marks a hidden name such as ".env", which gets the default type.
  if (dot != std::string_view::npos && dot != 0) {
    // Only the text after the last dot is compared, so "Notes.MD" gives "md" and then
    // text/markdown, while "a.tar.gz" gives "gz", which the table lacks.
    const std::string extension = ascii_lowercase(name.substr(dot + 1));
    for (const auto& [ext, type] : kTypes) {
      if (ext == extension) return std::string(type);
    }
  }
  return "application/octet-stream";
}

}  // namespace ov::gateway

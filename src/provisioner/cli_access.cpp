// The runtime command-line access repair of Provisioner.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "provisioner/provisioner.hpp"
#include "provisioner/checkpoints.hpp"

namespace ov::provisioner {
namespace {

namespace stdfs = std::filesystem;

// Environment variable naming the group that gets CLI access. When it yields no value, the group
// "yelt" is tried instead.
constexpr const char* kCliGroupVar = "YELT_OSTREL_CLI_GROUP";
// With a group, others get no access to the targets. Without one, others keep read and execute.
constexpr mode_t kTargetModeWithGroup = 0750;
constexpr mode_t kTargetModeWithoutGroup = 0755;
// The .env file gets owner read/write and group read only, and it is touched only when a group
// exists.
constexpr mode_t kEnvMode = 0640;
// At most twelve refresh rounds, three matching checks in a row to succeed, and 250 ms pauses, so
// up to 3 s is spent pausing.
constexpr int kMaxAttempts = 12;
constexpr int kMatchesNeeded = 3;
constexpr std::chrono::milliseconds kAttemptPause{250};

// Owns one descriptor and closes it on destruction. A move leaves the source at -1, so only one
// owner closes it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }
  // The descriptor's magic link: system calls given it act on the opened file itself.
  stdfs::path proc_path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

std::optional<stdfs::path> real_path(const stdfs::path& p) {
  // With a null buffer, realpath allocates the result with malloc, hence the free after copying.
  // Any failure, a missing path included, yields none.
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  stdfs::path out(resolved);
  std::free(resolved);
  return out;
}

// Text prefix test at component boundaries: /a/b lies within /a, but /ab does not, because the
// next character must be '/'. No normalization is done here, so callers pass realpath results.
bool is_within(const stdfs::path& p, const stdfs::path& root) {
  const std::string& s = p.native();
  const std::string& r = root.native();
  if (s == r) return true;
  if (r == "/") return true;
  return s.size() > r.size() && s.compare(0, r.size(), r) == 0 && s[r.size()] == '/';
}

// The target with every link resolved, when that is the runtime directory or lies below it;
// none when it does not exist or leads elsewhere.
std::optional<stdfs::path> resolve_inside(const stdfs::path& target, const std::optional<stdfs::path>& runtime_root) {
  // When the runtime directory itself cannot be resolved, nothing counts as inside it, so every
  // target is skipped.
  if (!runtime_root) return std::nullopt;
  auto real = real_path(target);
  if (!real || !is_within(*real, *runtime_root)) return std::nullopt;
  return real;
}

enum class Opened { ok, vanished, moved };

// Opens a resolved path without following a link at its end and makes sure that the
// descriptor names that very path, so a component swapped for a link since the resolution
// is noticed ("moved"). A path that no longer exists is "vanished".
Result<std::pair<Opened, std::optional<Fd>>, IoError> open_resolved(const stdfs::path& resolved, int flags) {
  using Out = std::pair<Opened, std::optional<Fd>>;
  // O_NOFOLLOW makes open fail with ELOOP when the last component is a link, which is reported as
  // moved rather than as an error.
  int raw = ::open(resolved.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return Out{Opened::vanished, std::nullopt};
    if (e == ELOOP) return Out{Opened::moved, std::nullopt};
    return Err(IoError::from_errno(e));
  }
  Fd fd(raw);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Err(IoError::last_os_error());
  // With O_PATH and O_NOFOLLOW, a final link is opened instead of refused, so the descriptor's own
  // type is checked too.
  if (S_ISLNK(st.st_mode)) return Out{Opened::moved, std::nullopt};
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink(fd.proc_path().c_str(), buf, PATH_MAX);
  if (n < 0) return Err(IoError::last_os_error());
  // The kernel's path for the descriptor differs from the resolved path when a directory along the
  // way was replaced after realpath ran.
  if (std::string_view(buf, static_cast<std::size_t>(n)) != resolved.native()) return Out{Opened::moved, std::nullopt};
  return Out{Opened::ok, std::move(fd)};
}

PResult<void> set_mode(const Fd& fd, mode_t mode) {
  // Changing the mode through the descriptor's magic link acts on the opened file, so a path
  // swapped afterwards cannot redirect it.
  if (::chmod(fd.proc_path().c_str(), mode) != 0) return Err(IoError::last_os_error());
  return Ok{};
}

// The `.env` file when it is a regular file itself and lies inside the runtime tree.
std::optional<stdfs::path> handled_env_file(const stdfs::path& env, const std::optional<stdfs::path>& runtime_root) {
  struct stat st{};
  // lstat rejects a .env that is itself a link or not a regular file, before its resolution is
  // checked.
  if (::lstat(env.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return resolve_inside(env, runtime_root);
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

PResult<std::optional<gid_t>> lookup_group_id(std::string_view name) {
  // A name with an embedded NUL would be cut short as a C string, so it is refused.
  if (has_nul(name)) return Err(IoError::other("group name contains NUL"));
  std::string owned(name);
  std::vector<char> buf(4096);
  for (;;) {
    struct group grp{};
    struct group* found = nullptr;
    int rc = ::getgrnam_r(owned.c_str(), &grp, buf.data(), buf.size(), &found);
    // ERANGE means the buffer was too small. It doubles from 4096 bytes up to 16777216, after
    // which ERANGE falls through and is returned as an error.
    if (rc == ERANGE && buf.size() < (1u << 24)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (found != nullptr) return std::optional<gid_t>(found->gr_gid);
    // Not found is reported as 0 or as one of these (POSIX leaves the choice open).
    if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) return std::optional<gid_t>();
    return Err(IoError::from_errno(rc));
  }
}

PResult<std::optional<gid_t>> resolve_cli_access_group_id() {
  // A configured group must exist, and a missing one is an error. A missing default group yields
  // none, which leads callers to the no-group modes.
  if (auto configured = non_empty_env_var(kCliGroupVar)) {
    OV_ASSIGN_OR_RETURN(auto gid, lookup_group_id(*configured));
    if (!gid) {
      return Err(ProvisionerError::message("Configured Ostrel CLI group '" + *configured + "' from " +
                                           kCliGroupVar + " does not exist on this device."));
    }
    return gid;
  }
  return lookup_group_id("yelt");
}

PResult<void> set_group_ownership(const stdfs::path& path, gid_t gid) {
  if (has_nul(path.native())) return Err(IoError::other("path contains NUL"));
  // An owner of -1 leaves the owner unchanged and changes only the group.
  if (::chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0) return Err(IoError::last_os_error());
  return Ok{};
}

std::vector<stdfs::path> Provisioner::runtime_cli_access_targets(const stdfs::path& program) const {
  const stdfs::path install = paths_.runtime_install_dir();
  return {
      paths_.runtime_dir(),
      paths_.runtime_config_dir(),
      paths_.runtime_data_dir(),
      paths_.runtime_logs_dir(),
      paths_.runtime_local_bin_dir(),
      install,
      install / "venv",
      install / "venv" / "bin",
      program,
  };
}

// Each target is touched only if it resolves inside the runtime directory.
PResult<void> Provisioner::refresh_runtime_cli_access(const stdfs::path& program) const {
  OV_ASSIGN_OR_RETURN(std::optional<gid_t> gid, resolve_cli_access_group_id());
  const auto runtime_root = real_path(paths_.runtime_dir());
  for (const auto& target : runtime_cli_access_targets(program)) {
    auto resolved = resolve_inside(target, runtime_root);
    if (!resolved) continue;
    OV_ASSIGN_OR_RETURN(auto opened, open_resolved(*resolved, O_PATH));
    // A target replaced by a link between resolution and open is left alone. One that disappeared
    // in that window fails the whole refresh with ENOENT.
    if (opened.first == Opened::moved) continue;
    if (opened.first == Opened::vanished) return Err(IoError::from_errno(ENOENT));
    const Fd& fd = *opened.second;
    if (gid) {
      // The group is changed before the mode, so the group read/execute bits never apply to the
      // previous group.
      OV_TRY(set_group_ownership(fd.proc_path(), *gid));
      OV_TRY(set_mode(fd, kTargetModeWithGroup));
    } else {
      OV_TRY(set_mode(fd, kTargetModeWithoutGroup));
    }
  }
  // Without a group the .env file is left unchanged.
  if (!gid) return Ok{};
  auto env = handled_env_file(paths_.runtime_env_path(), runtime_root);
  if (!env) return Ok{};
  OV_ASSIGN_OR_RETURN(auto opened, open_resolved(*env, O_RDONLY | O_NONBLOCK));
  if (opened.first == Opened::moved) return Ok{};
  if (opened.first == Opened::vanished) return Err(IoError::from_errno(ENOENT));
  struct stat st{};
  if (::fstat(opened.second->get(), &st) != 0) return Err(IoError::last_os_error());
  // The type is checked again on the open descriptor in case the file was replaced after
  // handled_env_file looked. O_NONBLOCK keeps the open from hanging on a FIFO.
  if (!S_ISREG(st.st_mode)) return Ok{};
  OV_TRY(set_group_ownership(opened.second->proc_path(), *gid));
  return set_mode(*opened.second, kEnvMode);
}

PResult<bool> Provisioner::runtime_cli_access_matches(gid_t gid, const stdfs::path& program) const {
  const auto runtime_root = real_path(paths_.runtime_dir());
  // false: differs or vanished; true: matches or not handled.
  auto check = [&](const stdfs::path& resolved, mode_t want) -> PResult<bool> {
    OV_ASSIGN_OR_RETURN(auto opened, open_resolved(resolved, O_PATH));
    if (opened.first == Opened::moved) return true;
    if (opened.first == Opened::vanished) return false;
    struct stat st{};
    if (::fstat(opened.second->get(), &st) != 0) return Err(IoError::last_os_error());
    // Only the permission bits are compared, so setuid, setgid or sticky bits do not affect the
    // result.
    return st.st_gid == gid && (st.st_mode & 0777) == want;
  };
  for (const auto& target : runtime_cli_access_targets(program)) {
    auto resolved = resolve_inside(target, runtime_root);
    if (!resolved) continue;
    // Every target is held to the with-group mode, because this check is only made when a group
    // exists.
    OV_ASSIGN_OR_RETURN(bool ok, check(*resolved, kTargetModeWithGroup));
    if (!ok) return false;
  }
  auto env = handled_env_file(paths_.runtime_env_path(), runtime_root);
  // A .env file that is missing, not regular, or outside the runtime tree counts as a match.
  if (!env) return true;
  return check(*env, kEnvMode);
}

PResult<void> Provisioner::ensure_runtime_cli_access_stable(const stdfs::path& program) const {
  OV_ASSIGN_OR_RETURN(std::optional<gid_t> gid, resolve_cli_access_group_id());
  // With neither a configured nor a default group, there is nothing to keep stable.
  if (!gid) return Ok{};
  int consecutive = 0;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    OV_TRY(refresh_runtime_cli_access(program));
    OV_ASSIGN_OR_RETURN(bool matches, runtime_cli_access_matches(*gid, program));
    // For example, matches on rounds 2, 3 and 4 succeed at round 4. A miss on round 3 resets the
    // count, so rounds 4, 5 and 6 are then needed.
    consecutive = matches ? consecutive + 1 : 0;
    if (consecutive >= kMatchesNeeded) return Ok{};
    clock_.sleep(kAttemptPause);
  }
  // After the twelfth round, one last check without a refresh decides, and a single match is
  // enough there.
  OV_ASSIGN_OR_RETURN(bool matches, runtime_cli_access_matches(*gid, program));
  if (matches) return Ok{};
  return Err(ProvisionerError::message(
      "Managed Ostrel runtime CLI access did not stabilize after gateway startup; the yelt shell wrapper may "
      "not be able to read OSTREL_HOME/.env."));
}

std::optional<stdfs::path> Provisioner::resolve_runtime_ostrel_binary() const {
  const stdfs::path install = paths_.runtime_install_dir();
  // Candidates are tried in this order and the first regular file wins. stat follows links, so a
  // link to a regular file also counts.
  for (const auto& candidate : {paths_.runtime_local_bin_dir() / "ostrel", install / "venv" / "bin" / "ostrel",
                                install / "ostrel"}) {
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return std::nullopt;
}

PResult<void> Provisioner::repair_runtime_access() const {
  auto program = resolve_runtime_ostrel_binary();
  if (!program) {
    return Err(ProvisionerError::message(
        "managed Ostrel runtime binary is unavailable; rerun provisioning before repairing runtime access"));
  }
  OV_TRY(ensure_runtime_cli_access_stable(*program));
  // The repair state is written only after access has stabilised, stamped with the clock's current
  // time.
  return save_json(paths_.runtime_repair_state_path(), RuntimeRepairState{1, clock_.now_unix_seconds()});
}

}  // namespace ov::provisioner

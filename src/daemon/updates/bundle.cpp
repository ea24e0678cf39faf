/*
 * Installs three kinds of update bundle from tar or gzipped tar bytes: the setup-ui web content,
 * its Nginx config file, and a set of systemd unit files. Each apply path unpacks the bytes into a
 * fresh staging folder under the backup root, rejecting links, special files, escaping names and
 * oversized archives. It then reads and checks the bundle's metadata, backs up what it will
 * replace, installs the new files, and reloads Nginx or systemd and checks the result. If that
 * last step fails, the backups are put back and the services reloaded again, and the error text
 * says whether that recovery worked. On success the staging folder is removed, and the
 * managed-unit path also returns its backups to the caller.
 */
#include "daemon/updates/bundle.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "daemon/core/command.hpp"
#include "daemon/health/recovery.hpp"
#include "daemon/updates/apply.hpp"

namespace ov::updates {

namespace stdfs = std::filesystem;

namespace {

// Expected at the root of every unpacked bundle, and installed into the setup-ui root beside the
// web content.
constexpr std::string_view kMetadataFile = "yelt-artifact.json";
constexpr std::string_view kNginxConfigFile = "yelt-ostrel-setup-ui.conf";
constexpr std::string_view kNginxUnit = "nginx.service";
const std::string kLocalApiUnit = "yelt-ostrel-local-api.service";
const std::string kBleUnit = "yelt-ostrel-ble.service";

// How one family names itself in its texts, and what its metadata must say.
struct BundleFamily {
  std::string_view label;  // "setup-ui", "setup-ui Nginx config", "managed service-unit"
  std::string_view kind;   // the expected artifactKind
};
// The three families this file installs. The label starts every error message, and the kind is
// compared only when the metadata carries an artifactKind.
constexpr BundleFamily kSetupUi{"setup-ui", "setup-ui-bundle"};
constexpr BundleFamily kNginxConfig{"setup-ui Nginx config", "setup-ui-nginx-config"};
constexpr BundleFamily kUnits{"managed service-unit", "systemd-unit-bundle"};

DaemonError message(std::string text) { return DaemonError::message(std::move(text)); }
DaemonError io(IoError e) { return DaemonError::io(std::move(e)); }

// is_regular uses stat, so a link to a regular file counts as one. exists_at_all uses lstat, so
// any entry counts, even a dangling link.
bool is_regular(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool exists_at_all(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Makes a component name usable as one path component, e.g. "a/b" becomes "a-b", so the staging
// folder stays directly under the backup root.
std::string dashed(std::string text) {
  for (char& c : text) {
    if (c == '/') c = '-';
  }
  return text;
}

// Replaces `target` with the content of `source` at `mode`, through a temp file beside it.
DResult<void> install_file(const stdfs::path& source, const stdfs::path& target, mode_t mode) {
  if (auto copied = fs::copy_file_atomic(source, target, mode, "yelt-install.tmp"); !copied) {
    return Err(io(std::move(copied).error()));
  }
  return Ok{};
}

// ---- unpacking ----

struct ReadArchive {
  // Each wrapper frees its libarchive handle when it goes out of scope, so every early return from
  // unpack_bundle releases both handles.
  archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
};
struct DiskWriter {
  archive* a = archive_write_disk_new();
  ~DiskWriter() { archive_write_free(a); }
};

// Falls back to a fixed text when libarchive has no error string to give.
IoError archive_failure(archive* a) {
  const char* text = archive_error_string(a);
  return IoError::other(text ? text : "archive error");
}

// True when the path is absolute or has a ".." component.
bool leaves_staging(std::string_view path) {
  // An empty name yields false and a leading '/' yields true. Otherwise each '/'-separated part is
  // compared with ".." exactly: "a/../b" is true, while "a/..b" and "a/b/" are false.
  if (path.empty() || path.front() == '/') return !path.empty();
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

DResult<void> unpack_bundle(const BundleFamily& family, std::string_view bytes, const stdfs::path& staging) {
  ReadArchive reader;
  // Only the plain and GNU tar formats are accepted.
  archive_read_support_format_tar(reader.a);
  archive_read_support_format_gnutar(reader.a);
  // The gzip magic bytes 0x1f 0x8b pick the gzip filter; anything else is read as uncompressed
  // tar.
  const bool gzip = bytes.size() > 1 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
                    static_cast<unsigned char>(bytes[1]) == 0x8b;
  if (gzip) {
    archive_read_support_filter_gzip(reader.a);
  } else {
    archive_read_support_filter_none(reader.a);
  }
  // libarchive reads straight from `bytes`, so the caller's buffer must stay alive until this
  // function returns.
  if (archive_read_open_memory(reader.a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return Err(io(archive_failure(reader.a)));
  }
  // The entry names are checked below; the writer's own guards stay on as a second line (all
  // but the one against absolute paths, since each entry is written under the staging path).
  DiskWriter writer;
  archive_write_disk_set_options(writer.a, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                               ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  const std::string prefix(family.label);
  // Sizes are summed from each regular entry's header before its data is written, so an oversized
  // archive is refused before the bytes past the limit reach the disk.
  std::uint64_t unpacked = 0;
  std::uint64_t entries = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.a, &entry);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN from the header read is tolerated; any other non-OK result ends the unpack.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Err(io(archive_failure(reader.a)));
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    const auto type = archive_entry_filetype(entry);
    // Hard links, symlinks and every type other than regular file or folder are refused, so the
    // staging folder only ever holds real files and folders.
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr ||
        (type != AE_IFREG && type != AE_IFDIR)) {
      return Err(message(prefix + " update artifact entry " + name + " is a link or special file"));
    }
    if (leaves_staging(name)) {
      return Err(message(prefix + " update artifact entry " + name + " leaves the staging directory"));
    }
    // Folders count toward the entry limit as well as files.
    if (++entries > kBundleMaxEntries) {
      return Err(message(prefix + " update artifact holds more than " + std::to_string(kBundleMaxEntries) +
                         " entries"));
    }
    if (type == AE_IFREG) {
      const auto size = archive_entry_size(entry);
      // A negative header size counts as zero toward the total.
      unpacked += size > 0 ? static_cast<std::uint64_t>(size) : 0;
      if (unpacked > kBundleMaxUnpackedBytes) {
        return Err(message(prefix + " update artifact unpacks to more than " +
                           std::to_string(kBundleMaxUnpackedBytes) + " bytes"));
      }
    }
    // Keeps only the rwx bits: a 04755 entry is written as 0755, so no setuid, setgid or sticky
    // bit is unpacked.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    // Rebases the entry under the staging folder, e.g. "browser/index.html" becomes
    // "<staging>/browser/index.html".
    archive_entry_set_pathname(entry, (staging / name).c_str());
    if (archive_write_header(writer.a, entry) != ARCHIVE_OK) return Err(io(archive_failure(writer.a)));
    // Folders carry no data, so only regular files are copied block by block.
    if (type == AE_IFREG) {
      for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        // Passing each block's offset on to the writer keeps the file's layout as the archive
        // describes it.
        const int d = archive_read_data_block(reader.a, &block, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d != ARCHIVE_OK && d != ARCHIVE_WARN) return Err(io(archive_failure(reader.a)));
        if (archive_write_data_block(writer.a, block, size, offset) < ARCHIVE_OK) {
          return Err(io(archive_failure(writer.a)));
        }
      }
    }
    // Warnings from finishing an entry are tolerated; only worse results fail.
    if (archive_write_finish_entry(writer.a) < ARCHIVE_WARN) return Err(io(archive_failure(writer.a)));
  }
  // Closing the writer must succeed too, or the unpack counts as failed.
  if (archive_write_close(writer.a) != ARCHIVE_OK) return Err(io(archive_failure(writer.a)));
  return Ok{};
}

// Stages and unpacks the bundle, then reads its metadata file.
struct Staged {
  // The staging folder, its metadata file path, and the decoded metadata.
  stdfs::path dir;
  stdfs::path metadata_path;
  UpdateArtifactMetadata metadata;
};

// Callers still have to check the metadata; this only reads and decodes it.
DResult<Staged> stage_bundle(const BundleFamily& family, const UpdateManifestComponent& component,
                             std::string_view bytes, const stdfs::path& backup_root, std::uint64_t now_unix) {
  Staged staged;
  // With component "setup/ui" and now_unix 42, the staging folder is
  // "<backup_root>/setup-ui-42-staged".
  staged.dir = backup_root / (dashed(component.component) + "-" + std::to_string(now_unix) + "-staged");
  // A leftover folder from an earlier run is removed first, so old entries never mix with this
  // bundle's.
  OV_TRY(remove_dir_if_exists(staged.dir));
  if (auto made = fs::create_dir_all(staged.dir); !made) return Err(io(std::move(made).error()));
  OV_TRY(unpack_bundle(family, bytes, staged.dir));
  const std::string prefix(family.label);
  staged.metadata_path = staged.dir / kMetadataFile;
  // A read failure is reported as the metadata file being missing, with the underlying error
  // appended.
  auto text = fs::read_file(staged.metadata_path);
  if (!text) {
    return Err(message(prefix + " update artifact is missing " + std::string(kMetadataFile) + ": " +
                       text.error().display()));
  }
  auto metadata = json::from_text<UpdateArtifactMetadata>(*text);
  if (!metadata) {
    return Err(message("failed to decode " + prefix + " update metadata from " + staged.metadata_path.string() +
                       ": " + metadata.error().display()));
  }
  staged.metadata = std::move(metadata).value();
  return staged;
}

// The component, version and kind checks, in that order.
DResult<void> check_metadata(const BundleFamily& family, const UpdateArtifactMetadata& metadata,
                             const UpdateManifestComponent& component, std::initializer_list<std::string_view> names) {
  // Fails with the first mismatch found, and the error names the family's label.
  const std::string prefix(family.label);
  bool known = false;
  // The metadata component must equal one of the accepted names exactly.
  for (auto n : names) known = known || metadata.component == n;
  if (!known) {
    // kUnits is recognised by address. Only that family's message also quotes the manifest's
    // component name.
    if (&family == &kUnits) {
      return Err(message(prefix + " update artifact component '" + metadata.component +
                         "' does not match manifest component '" + component.component + "'"));
    }
    return Err(message(prefix + " update artifact reported unexpected component '" + metadata.component + "'"));
  }
  // Exact string comparison with the manifest's latest_version, with no normalising, so "1.0" and
  // "1.0.0" differ.
  if (metadata.version != component.latest_version) {
    return Err(message(prefix + " update artifact reported version '" + metadata.version +
                       "' but the manifest expected '" + component.latest_version + "'"));
  }
  // An absent artifactKind passes; a present one must equal the family's kind.
  if (metadata.artifact_kind && *metadata.artifact_kind != family.kind) {
    return Err(message(prefix + " update artifact reported unsupported artifact kind '" + *metadata.artifact_kind +
                       "'"));
  }
  return Ok{};
}

// Builds the success text, e.g. "yelt-ostrel-setup-ui" with version "1.2.3" gives
// "yelt-ostrel-setup-ui 1.2.3".
std::string with_version(std::string_view what, const UpdateArtifactMetadata& metadata) {
  return std::string(what) + " " + metadata.version;
}

// `reload` is the result of the second reload made after the backups were put back. Its success or
// failure picks which recovery clause is appended to the original error `e`.
std::string nginx_rollback_text(const std::string& e, std::string_view what, const Result<void, std::string>& reload) {
  if (reload) return e + "; restored previous " + std::string(what) + " from backup";
  return e + "; restored previous " + std::string(what) + " but failed to reload " + std::string(kNginxUnit) +
         " during rollback: " + reload.error();
}

// Puts back a file that an install replaced: deleted again when there was none, else the
// backup restored and given `mode`.
DResult<void> put_back_file(const std::optional<stdfs::path>& backup, const stdfs::path& target,
                            std::optional<mode_t> mode) {
  // No backup means nothing stood at the target before the install, so the newly installed file is
  // removed.
  if (!backup) {
    ::unlink(target.c_str());
    return Ok{};
  }
  OV_TRY(restore_backup_file(*backup, target));
  // With no mode given, the restored file keeps whatever mode restore_backup_file leaves it.
  if (mode && ::chmod(target.c_str(), *mode) != 0) return Err(DaemonError::last_os_error());
  return Ok{};
}

}  // namespace

// ---- helpers ----

stdfs::path setup_ui_nginx_config_metadata_path(const stdfs::path& config_path) {
  // The Nginx config's metadata sits in the same folder as the config, under a fixed name.
  return config_path.parent_path() / "yelt-ostrel-setup-ui-nginx-config.json";
}

namespace {

// The same entry named by its own last component: "dir/" and "dir/." name "dir", and
// through them a link standing at "dir" would be followed instead of seen.
stdfs::path own_name(const stdfs::path& path) {
  stdfs::path out = path;
  // "dir/" and "dir/." both step up to "dir". A root path, or a lone "." whose parent is empty,
  // stays as it is.
  while ((!out.has_filename() || out.filename() == ".") && out.has_relative_path() && !out.parent_path().empty()) {
    out = out.parent_path();
  }
  return out;
}

}  // namespace

DResult<void> remove_dir_if_exists(const stdfs::path& dir) {
  std::error_code ec;
  // The trimmed path means a link standing at `dir` is removed itself, not the folder it points
  // to.
  stdfs::remove_all(own_name(dir), ec);
  // A path that is already gone counts as success; any other error is returned.
  if (ec && ec.value() != ENOENT) return Err(io(IoError::from_errno(ec.value())));
  return Ok{};
}

namespace {

// Opens the folder `name` inside `parent_fd` (with AT_FDCWD, a path), making it first when
// nothing stands there, without following a link: a link or anything else that is not a
// real folder fails with a message naming `shown`, before anything is written through it.
// A folder made here starts private; the copy gives it its mode.
DResult<fs::UniqueFd> open_destination_folder(int parent_fd, const stdfs::path& name, const stdfs::path& shown) {
  // EEXIST is accepted so that an existing folder is reused. Whether it really is a folder is
  // decided by the openat that follows.
  if (::mkdirat(parent_fd, name.c_str(), 0700) != 0 && errno != EEXIST) return Err(DaemonError::last_os_error());
  fs::UniqueFd folder(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder) return folder;
  // Any failure other than a link or a non-folder is returned as the OS error left by openat.
  if (errno != ELOOP && errno != ENOTDIR) return Err(DaemonError::last_os_error());
  struct stat st {};
  const bool link = ::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  return Err(message("cannot copy into " + shown.string() + ": " +
                     (link ? "it is a symbolic link, not a folder" : "it is not a folder")));
}

// Copies the entries of the folder `source` into the folder open as `into` (at the path
// `destination`, named in errors).
DResult<void> copy_entries(const stdfs::path& source, int into, const stdfs::path& destination) {
  std::error_code ec;
  stdfs::directory_iterator it(source, ec);
  if (ec) return Err(io(IoError::from_errno(ec.value())));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    const stdfs::path from = it->path();
    const stdfs::path name = from.filename();
    struct stat entry {};
    // lstat is used so that links in the source are copied as links, not followed.
    if (::lstat(from.c_str(), &entry) != 0) return Err(DaemonError::last_os_error());
    if (S_ISDIR(entry.st_mode)) {
      // Each subfolder gets the source folder's mode only after it is open, because
      // open_destination_folder makes new folders 0700. The copy then recurses into that
      // descriptor.
      OV_ASSIGN_OR_RETURN(fs::UniqueFd folder, open_destination_folder(into, name, destination / name));
      if (::fchmod(folder.get(), entry.st_mode & 07777) != 0) return Err(DaemonError::last_os_error());
      OV_TRY(copy_entries(from, folder.get(), destination / name));
    } else if (S_ISLNK(entry.st_mode)) {
      // The link is recreated with the same target text, unresolved, so a relative link keeps
      // pointing relative to its new place.
      stdfs::path link_target = stdfs::read_symlink(from, ec);
      if (ec) return Err(io(IoError::from_errno(ec.value())));
      if (::symlinkat(link_target.c_str(), into, name.c_str()) != 0) return Err(DaemonError::last_os_error());
    } else if (S_ISREG(entry.st_mode)) {
      // Regular files keep their permission bits, including setuid, setgid and sticky (07777).
      if (auto copied = fs::copy_new_file_at(from, into, name.string(), entry.st_mode & 07777); !copied) {
        return Err(io(std::move(copied).error()));
      }
    } else {
      // FIFOs, sockets and device nodes end the copy with an error.
      return Err(message("cannot copy " + from.string() + ": not a regular file, directory or symbolic link"));
    }
  }
  // Reports a failure from advancing the iterator that is held in ec.
  if (ec) return Err(io(IoError::from_errno(ec.value())));
  return Ok{};
}

}  // namespace

DResult<void> copy_directory_tree(const stdfs::path& source, const stdfs::path& destination) {
  // The mode of the folder that the source leads to: a linked web root's own link bits
  // (0777) would make the copy writable by every user.
  struct stat st {};
  // stat follows links, so `st` holds the mode of the real folder behind `source`.
  if (::stat(source.c_str(), &st) != 0) return Err(DaemonError::last_os_error());
  // Trimming trailing "/" or "/." makes a link standing at the destination get refused rather than
  // followed.
  const stdfs::path target = own_name(destination);
  // Missing parent folders are created first; the destination folder itself is made, or refused,
  // by open_destination_folder.
  if (auto made = fs::create_dir_all(target.parent_path()); !made) return Err(io(std::move(made).error()));
  OV_ASSIGN_OR_RETURN(fs::UniqueFd folder, open_destination_folder(AT_FDCWD, target, target));
  if (::fchmod(folder.get(), st.st_mode & 07777) != 0) return Err(DaemonError::last_os_error());
  return copy_entries(source, folder.get(), target);
}

// Removing the target first means no file from the old tree survives next to the copied one.
DResult<void> restore_backup_directory(const stdfs::path& source, const stdfs::path& target) {
  OV_TRY(remove_dir_if_exists(target));
  return copy_directory_tree(source, target);
}

DResult<stdfs::path> backup_existing_directory(const stdfs::path& dir, const stdfs::path& backup_root,
                                               std::uint64_t now_unix) {
  std::error_code ec;
  // is_directory follows links, so a link to a folder is accepted and its content is backed up.
  if (!stdfs::is_directory(dir, ec)) {
    return Err(message("cannot update setup-ui because " + dir.string() + " does not exist"));
  }
  if (auto made = fs::create_dir_all(backup_root); !made) return Err(io(std::move(made).error()));
  // One backup per second: with now_unix 42 the backup folder is
  // "<backup_root>/setup-ui-42-backup".
  const stdfs::path backup = backup_root / ("setup-ui-" + std::to_string(now_unix) + "-backup");
  OV_TRY(copy_directory_tree(dir, backup));
  return backup;
}

Result<void, std::string> reload_and_verify_nginx(const std::string& systemctl_bin) {
  const std::string unit(kNginxUnit);
  auto reloaded = run_systemctl_blocking(systemctl_bin, {"reload", unit});
  // The error carries the text captured from the failed systemctl run.
  if (!reloaded.success) return Err(std::move(reloaded.text));
  auto active = run_systemctl_blocking(systemctl_bin, {"is-active", unit});
  if (!active.success) return Err(std::move(active.text));
  const std::string state(trim_unicode_white_space(active.text));
  // The trimmed is-active output must be exactly "active"; for example "activating" fails with a
  // message quoting it.
  if (state != "active") return Err(unit + " reported '" + state + "' instead of 'active' after reload");
  return Ok{};
}

Result<void, std::string> reload_systemd_units(const std::string& systemctl_bin) {
  // Runs systemctl daemon-reload and returns the captured text as the error when it fails.
  auto reloaded = run_systemctl_blocking(systemctl_bin, {"daemon-reload"});
  if (!reloaded.success) return Err(std::move(reloaded.text));
  return Ok{};
}

// ---- extraction ----

DResult<ExtractedSetupUiArtifact> extract_setup_ui_artifact(const UpdateManifestComponent& component,
                                                            std::string_view bytes, const stdfs::path& backup_root,
                                                            std::uint64_t now_unix) {
  OV_ASSIGN_OR_RETURN(Staged staged, stage_bundle(kSetupUi, component, bytes, backup_root, now_unix));
  ExtractedSetupUiArtifact out{std::move(staged.metadata), staged.metadata_path, staged.dir / "browser", std::nullopt};
  struct stat st {};
  // lstat means browser/ must be a real folder, not a link; unpack_bundle never writes links in
  // any case.
  if (::lstat(out.browser_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Err(message("setup-ui update artifact is missing browser/ content under " + staged.dir.string()));
  }
  const stdfs::path config = staged.dir / "nginx" / kNginxConfigFile;
  // The Nginx config is optional in a setup-ui bundle. It is set only when a regular file stands
  // at nginx/<config name>.
  if (is_regular(config)) out.nginx_config = config;
  return out;
}

DResult<ExtractedSetupUiNginxConfigArtifact> extract_setup_ui_nginx_config_artifact(
    const UpdateManifestComponent& component, std::string_view bytes, const stdfs::path& backup_root,
    std::uint64_t now_unix) {
  OV_ASSIGN_OR_RETURN(Staged staged, stage_bundle(kNginxConfig, component, bytes, backup_root, now_unix));
  const stdfs::path config = staged.dir / "nginx" / kNginxConfigFile;
  // Unlike the setup-ui bundle, this family must contain the config file.
  if (!is_regular(config)) return Err(message("setup-ui Nginx config update artifact is missing " + config.string()));
  return ExtractedSetupUiNginxConfigArtifact{std::move(staged.metadata), staged.metadata_path, config};
}

DResult<ExtractedManagedServiceUnitArtifact> extract_managed_service_unit_artifact(
    const UpdateManifestComponent& component, std::string_view bytes, const stdfs::path& backup_root,
    std::uint64_t now_unix) {
  OV_ASSIGN_OR_RETURN(Staged staged, stage_bundle(kUnits, component, bytes, backup_root, now_unix));
  const stdfs::path dir = staged.dir / "systemd";
  ExtractedManagedServiceUnitArtifact out{std::move(staged.metadata), staged.metadata_path,
                                          dir / "yelt-ostrel-daemon.service", dir / "yelt-ostrel-local-api.service",
                                          dir / "yelt-ostrel-ble.service"};
  // All three unit files are required, checked in the order daemon, local API, BLE, and the first
  // one missing is named in the error.
  for (const auto& unit : {out.daemon_unit, out.local_api_unit, out.ble_unit}) {
    if (!is_regular(unit)) return Err(message("managed service-unit update artifact is missing " + unit.string()));
  }
  return out;
}

// ---- installs ----

DResult<std::string> apply_setup_ui_update(const UpdateManifestComponent& component, std::string_view bytes,
                                           const stdfs::path& backup_root, const BundleInstallTargets& targets,
                                           std::uint64_t now_unix) {
  OV_ASSIGN_OR_RETURN(ExtractedSetupUiArtifact bundle,
                      extract_setup_ui_artifact(component, bytes, backup_root, now_unix));
  // The metadata is checked before anything outside the staging folder is touched.
  OV_TRY(check_metadata(kSetupUi, bundle.metadata, component, {"setup-ui", "yelt-ostrel-setup-ui"}));
  // Fails when the setup-ui root does not exist, so this path never creates a fresh root.
  OV_ASSIGN_OR_RETURN(stdfs::path root_backup,
                      backup_existing_directory(targets.setup_ui_root, backup_root, now_unix));
  std::optional<stdfs::path> config_backup;
  if (is_regular(targets.setup_ui_nginx_config)) {
    OV_ASSIGN_OR_RETURN(stdfs::path b, backup_existing_file(targets.setup_ui_nginx_config, backup_root,
                                                            "setup-ui-nginx", now_unix));
    config_backup = std::move(b);
  }
  // Replaces the whole root with browser/. The metadata file has to be installed after this,
  // because this step wipes the root.
  OV_TRY(restore_backup_directory(bundle.browser_dir, targets.setup_ui_root));
  struct stat st {};
  // The staged metadata file keeps its own permission bits; 0644 is used when it cannot be
  // stat'ed.
  const mode_t metadata_mode = ::stat(bundle.metadata_path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
  OV_TRY(install_file(bundle.metadata_path, targets.setup_ui_root / kMetadataFile, metadata_mode));
  if (bundle.nginx_config) OV_TRY(install_file(*bundle.nginx_config, targets.setup_ui_nginx_config, 0644));

  // When Nginx fails to reload or come back active, the root and config are put back from their
  // backups and Nginx is reloaded once more; both outcomes are folded into the error.
  if (auto reloaded = reload_and_verify_nginx(targets.systemctl_bin); !reloaded) {
    const std::string& e = reloaded.error();
    OV_TRY(restore_backup_directory(root_backup, targets.setup_ui_root));
    if (config_backup) OV_TRY(restore_backup_file(*config_backup, targets.setup_ui_nginx_config));
    return Err(message(nginx_rollback_text(e, "setup UI bundle", reload_and_verify_nginx(targets.systemctl_bin))));
  }
  (void)remove_dir_if_exists(bundle.metadata_path.parent_path());
  return with_version("yelt-ostrel-setup-ui", bundle.metadata);
}

DResult<std::string> apply_setup_ui_nginx_config_update(const UpdateManifestComponent& component,
                                                        std::string_view bytes, const stdfs::path& backup_root,
                                                        const BundleInstallTargets& targets, std::uint64_t now_unix) {
  OV_ASSIGN_OR_RETURN(ExtractedSetupUiNginxConfigArtifact bundle,
                      extract_setup_ui_nginx_config_artifact(component, bytes, backup_root, now_unix));
  OV_TRY(check_metadata(kNginxConfig, bundle.metadata, component,
                        {"setup-ui-nginx-config", "yelt-ostrel-setup-ui-nginx-config"}));
  const stdfs::path& config = targets.setup_ui_nginx_config;
  const stdfs::path metadata_target = setup_ui_nginx_config_metadata_path(config);
  std::optional<stdfs::path> config_backup;
  std::optional<stdfs::path> metadata_backup;
  // lstat-based checks mean anything at the path, even a link, is backed up and can be restored.
  if (exists_at_all(config)) {
    OV_ASSIGN_OR_RETURN(stdfs::path b, backup_existing_file(config, backup_root, "setup-ui-nginx-config", now_unix));
    config_backup = std::move(b);
  }
  if (exists_at_all(metadata_target)) {
    OV_ASSIGN_OR_RETURN(stdfs::path b, backup_existing_file(metadata_target, backup_root,
                                                            "setup-ui-nginx-config-metadata", now_unix));
    metadata_backup = std::move(b);
  }
  // The config's folder may not exist yet on a first install.
  if (auto made = fs::create_dir_all(config.parent_path()); !made) return Err(io(std::move(made).error()));
  OV_TRY(install_file(bundle.nginx_config, config, 0644));
  // The config is installed before its metadata, and both are put back in that same order on
  // failure.
  OV_TRY(install_file(bundle.metadata_path, metadata_target, 0644));

  if (auto reloaded = reload_and_verify_nginx(targets.systemctl_bin); !reloaded) {
    const std::string& e = reloaded.error();
    // A path with no backup had nothing before the install, so put_back_file deletes the new file
    // there.
    OV_TRY(put_back_file(config_backup, config, 0644));
    OV_TRY(put_back_file(metadata_backup, metadata_target, 0644));
    return Err(message(
        nginx_rollback_text(e, "setup UI Nginx config", reload_and_verify_nginx(targets.systemctl_bin))));
  }
  (void)remove_dir_if_exists(bundle.metadata_path.parent_path());
  return with_version("yelt-ostrel-setup-ui-nginx-config", bundle.metadata);
}

DResult<ManagedServiceUnitInstall> apply_managed_service_unit_update(const UpdateManifestComponent& component,
                                                                     std::string_view bytes,
                                                                     const stdfs::path& backup_root,
                                                                     const BundleInstallTargets& targets,
                                                                     std::uint64_t now_unix) {
  OV_ASSIGN_OR_RETURN(ExtractedManagedServiceUnitArtifact bundle,
                      extract_managed_service_unit_artifact(component, bytes, backup_root, now_unix));
  OV_TRY(check_metadata(kUnits, bundle.metadata, component, {"device-service-units"}));
  const stdfs::path& dir = targets.systemd_unit_dir;
  const stdfs::path daemon_unit = dir / "yelt-ostrel-daemon.service";
  const stdfs::path local_api_unit = dir / "yelt-ostrel-local-api.service";
  const stdfs::path ble_unit = dir / "yelt-ostrel-ble.service";
  const stdfs::path metadata_target = dir / "yelt-ostrel-managed-units.json";

  ManagedServiceUnitBackups backups;
  // The three unit files are backed up unconditionally, while the metadata file is backed up only
  // if something stands at its path.
  OV_ASSIGN_OR_RETURN(backups.daemon_unit,
                      backup_existing_file(daemon_unit, backup_root, "yelt-ostrel-daemon-unit", now_unix));
  OV_ASSIGN_OR_RETURN(backups.local_api_unit,
                      backup_existing_file(local_api_unit, backup_root, "yelt-ostrel-local-api-unit", now_unix));
  OV_ASSIGN_OR_RETURN(backups.ble_unit, backup_existing_file(ble_unit, backup_root, "yelt-ostrel-ble-unit", now_unix));
  if (exists_at_all(metadata_target)) {
    OV_ASSIGN_OR_RETURN(stdfs::path b, backup_existing_file(metadata_target, backup_root,
                                                            "yelt-ostrel-managed-units-metadata", now_unix));
    backups.metadata = std::move(b);
  }
  if (auto made = fs::create_dir_all(dir); !made) return Err(io(std::move(made).error()));
  OV_TRY(install_file(bundle.daemon_unit, daemon_unit, 0644));
  OV_TRY(install_file(bundle.local_api_unit, local_api_unit, 0644));
  OV_TRY(install_file(bundle.ble_unit, ble_unit, 0644));
  OV_TRY(install_file(bundle.metadata_path, metadata_target, 0644));

  // Each step runs only if the previous one succeeded: daemon-reload, then a restart and check of
  // the local API unit, then of the BLE unit.
  Result<void, std::string> after = reload_systemd_units(targets.systemctl_bin);
  if (after) after = health::restart_and_verify_service(targets.systemctl_bin, kLocalApiUnit);
  if (after) after = health::restart_and_verify_service(targets.systemctl_bin, kBleUnit);
  // On failure every backed-up file is put back and the services restarted; the error describes
  // both the failure and the recovery.
  if (!after) return Err(roll_back_managed_service_units(backups, targets, after.error()));
  (void)remove_dir_if_exists(bundle.metadata_path.parent_path());
  // The backups are returned with the result, so roll_back_managed_service_units can still be
  // called with them after this returns.
  return ManagedServiceUnitInstall{with_version("yelt-ostrel-managed-units", bundle.metadata), std::move(backups)};
}

// Always returns an error. A failed restore returns that restore's own error at once, without `e`
// and without the later steps.
DaemonError roll_back_managed_service_units(const ManagedServiceUnitBackups& backups,
                                            const BundleInstallTargets& targets, const std::string& e) {
  const stdfs::path& dir = targets.systemd_unit_dir;
  if (auto r = restore_backup_file(backups.daemon_unit, dir / "yelt-ostrel-daemon.service"); !r) return r.error();
  if (auto r = restore_backup_file(backups.local_api_unit, dir / "yelt-ostrel-local-api.service"); !r) {
    return r.error();
  }
  if (auto r = restore_backup_file(backups.ble_unit, dir / "yelt-ostrel-ble.service"); !r) return r.error();
  // No mode is passed, so a restored metadata file is not chmod'ed.
  if (auto r = put_back_file(backups.metadata, dir / "yelt-ostrel-managed-units.json", std::nullopt); !r) {
    return r.error();
  }
  // The same reload and restart chain as the install is run again, against the restored files.
  Result<void, std::string> recovered = reload_systemd_units(targets.systemctl_bin);
  if (recovered) recovered = health::restart_and_verify_service(targets.systemctl_bin, kLocalApiUnit);
  if (recovered) recovered = health::restart_and_verify_service(targets.systemctl_bin, kBleUnit);
  if (recovered) return message(e + "; restored previous managed service units from backup");
  return message(e + "; restored previous managed service units but failed to recover active services during "
                     "rollback: " + recovered.error());
}

}  // namespace ov::updates

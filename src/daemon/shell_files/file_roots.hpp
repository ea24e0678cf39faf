// Where a file-manager path may lead. The cloud names a file by a mode text and a path text;
// these functions turn the two into a checked path on the device, or refuse it.
//
// Two modes: "ostrel" works inside the agent runtime's home (relative paths, every result
// under the canonical home), "full" on the whole file system (absolute paths, "/dev",
// "/proc", "/run" and "/sys" refused). Path texts are normalised as text first (no "..",
// no NUL, at most 4096 bytes), then resolved against the file system as an existing entry,
// a new entry or a delete target. Refusals are Message errors with fixed texts; failed
// system calls are Io errors. Nothing here writes to disk except that the home and its
// data folders are created and re-owned by `ensure_ostrel_home_root`.
//
// The checks work on path texts, and the daemon runs as root in a home that the runtime's
// user can write, so an operation never reopens a checked path by name: it opens the root
// (see `open_device_file_root`) and reaches the checked entry beneath it with no symbolic
// link followed anywhere on the way (`open_beneath_root`), then acts relative to that
// descriptor. A link swapped in after the checks makes the open fail with its Io error.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/fs.hpp"
#include "daemon/core/error.hpp"

namespace ov::shell_files {

// The agent runtime's home as the file manager and the gateway see it. A parameter of the
// functions below with this fixed default; no option or variable changes it.
inline constexpr std::string_view kOstrelHomePath = "/var/lib/yelt-ostrel/setup/runtime/ostrel/data";
inline constexpr std::string_view kYeltDataFolder = ".yelt_me_data";

enum class DeviceFileMode { ostrel, full };

// "ostrel" or "full".
std::string_view device_file_mode_text(DeviceFileMode mode);

// The trimmed value: "", "ostrel", "ostrelHome", "ostrel-home" -> ostrel; "full",
// "fullFilesystem", "full-filesystem" -> full (case counts); else
// "unsupported file access mode '{trimmed}'".
DResult<DeviceFileMode> normalize_device_file_mode(std::string_view mode);

// The path as segments without "." or empty ones: "a/b" in ostrel mode ("" for the home),
// "/a/b" in full mode ("/" for the root; "etc" gives "/etc"). "\" counts as "/".
DResult<std::string> normalize_device_file_path(DeviceFileMode mode, std::string_view path);

// The normalised path without its last segment; the root is its own parent.
DResult<std::string> device_file_parent_path(std::string_view mode, std::string_view path);

// "Full filesystem"; in ostrel mode "Yelt Data" for ".yelt_me_data" and below, else
// "OSTREL_HOME".
std::string_view device_file_root_label(DeviceFileMode mode, std::string_view normalized_path);

// Creates the home (with missing parents, 0777 before the umask), which must then be its
// own canonical path (else "Ostrel Home root '{}' resolves to '{}' through a symbolic
// link"); creates ".yelt_me_data" with "Projects" and "Sessions" inside without following
// any link ("Ostrel Home folder '{}' is a symbolic link" for a planted one) and gives the
// three folders the home's owner and group. Returns the canonical home.
DResult<std::filesystem::path> ensure_ostrel_home_root(
    const std::filesystem::path& home = std::filesystem::path(kOstrelHomePath));

// Passes when `path` is `root` or lies below it, segment by segment; else
// "resolved path escapes the Ostrel Home root".
DResult<void> ensure_path_inside_root(const std::filesystem::path& root, const std::filesystem::path& path);

// A path that passed the checks of its resolver, with the root it was checked against
// ("/" or the canonical home).
struct DeviceFileTarget {
  DeviceFileMode mode = DeviceFileMode::ostrel;
  std::filesystem::path root;
  std::filesystem::path path;
};

// The canonical path of an existing entry (links followed), inside the home or, in full
// mode, outside the restricted prefixes (the root itself allowed).
DResult<DeviceFileTarget> resolve_existing_device_file(std::string_view mode, std::string_view path,
                                                       const std::filesystem::path& home);
// The canonical parent joined with the final segment, which need not exist and is not
// resolved; the root itself is "a file or directory name is required".
DResult<DeviceFileTarget> resolve_new_device_file(std::string_view mode, std::string_view path,
                                                  const std::filesystem::path& home);
// As for a new entry, but the root is "refusing to delete a file-manager root" and the
// entry must exist (its own status, a final link not followed).
DResult<DeviceFileTarget> resolve_device_file_for_delete(std::string_view mode, std::string_view path,
                                                         const std::filesystem::path& home);

// The same three giving only the path.
DResult<std::filesystem::path> resolve_existing_device_file_path(
    std::string_view mode, std::string_view path,
    const std::filesystem::path& home = std::filesystem::path(kOstrelHomePath));
DResult<std::filesystem::path> resolve_new_device_file_path(
    std::string_view mode, std::string_view path,
    const std::filesystem::path& home = std::filesystem::path(kOstrelHomePath));
DResult<std::filesystem::path> resolve_device_file_path_for_delete(
    std::string_view mode, std::string_view path,
    const std::filesystem::path& home = std::filesystem::path(kOstrelHomePath));

// Without `allow_root`, "/" is "refusing to modify the filesystem root"; a path under
// "/dev", "/proc", "/run" or "/sys" (whole segments) is "refusing to manage restricted
// virtual filesystem path '{prefix}'".
DResult<void> reject_restricted_full_filesystem_path(const std::filesystem::path& path, bool allow_root);

// "/" is "refusing to delete the filesystem root".
DResult<void> reject_root_delete(const std::filesystem::path& path);

// Nothing there passes; a symbolic link is "refusing to overwrite a symbolic link"; in full
// mode the target's canonical path must pass the restricted check.
DResult<void> reject_unsafe_existing_write_target(DeviceFileMode mode, const std::filesystem::path& target);

// The trimmed name must be one path segment: not empty, at most 255 bytes, not "." or "..",
// without "/", "\" or NUL; else "file names must be a single path segment". Callers go on
// with the name as given.
DResult<void> validate_device_file_name(std::string_view name);

// ---------------------------------------------------------------------------------------
// The descriptor layer.

// "/" in full mode; in ostrel mode the home, opened from "/" with no link followed. O_PATH.
DResult<fs::UniqueFd> open_device_file_root(const DeviceFileTarget& target);

// Opens `path`, which must lie under `root` (else the escape text), relative to `root_fd`
// without following any symbolic link, the final segment included, and without leaving
// the root; `flags` are those of the final open (O_CLOEXEC added). openat2 where the kernel
// has it, else a walk segment by segment.
DResult<fs::UniqueFd> open_beneath_root(int root_fd, const std::filesystem::path& root,
                                        const std::filesystem::path& path, int flags);
// The walk alone (the fallback; exposed for tests).
DResult<fs::UniqueFd> open_beneath_root_by_walk(int root_fd, const std::filesystem::path& root,
                                                const std::filesystem::path& path, int flags);

// A target's folder, opened beneath its root (O_PATH), and its final segment, for the *at
// calls. The target must not be its root.
struct OpenedParent {
  fs::UniqueFd dir;
  std::string name;
};
DResult<OpenedParent> open_target_parent(const DeviceFileTarget& target);

// The target itself opened beneath its root with `flags`.
DResult<fs::UniqueFd> open_target(const DeviceFileTarget& target, int flags);

}  // namespace ov::shell_files

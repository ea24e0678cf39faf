/*
 * Installs and removes one cloud-supplied SSH public key for the managed user through directory
 * descriptors: open the home, then open or create `.ssh`, then read and write relative to that
 * descriptor. The block editing is plain text work in strip_managed_ssh_key_blocks and
 * upsert_managed_ssh_key_block. configure_ssh_access checks the payload and requires an active SSH
 * service before it installs. revoke_ssh_access treats a missing home, folder or file as already
 * revoked.
 */
#include "daemon/jobs/ssh_keys.hpp"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "daemon/core/command.hpp"
#include "daemon/jobs/dispatch.hpp"
#include "daemon/updates/handoff.hpp"

namespace ov::jobs {
namespace {

constexpr const char* kSshDir = ".ssh";
constexpr const char* kKeyFile = "authorized_keys";
constexpr const char* kKeyTemp = "authorized_keys.tmp";

using Fd = fs::UniqueFd;

// Only a CR directly before an LF is dropped; a lone CR stays in its line. A final line feed adds
// no empty line: "a\r\nb\n" gives ["a","b"], "a\n\nb" gives ["a","","b"], and "" gives no lines.
std::vector<std::string> split_lines(std::string_view text) {
  std::string normalized;
  normalized.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized.push_back(text[i]);
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < normalized.size()) {
    auto end = normalized.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(normalized.substr(start));
      break;
    }
    lines.push_back(normalized.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Markers are compared after trimming, so leading or trailing spaces around a marker still match.
bool is_marker(const std::string& line, std::string_view marker) {
  return trim_unicode_white_space(line) == marker;
}

DResult<CloudJobExecution> payload_invalid(const std::string& why) {
  return Err(DaemonError::message("configure-ssh-access job payload was invalid: " + why));
}

// The home folder (links followed: the path is root's) and its owner.
struct Home {
  Fd fd;
  fs::FileOwner owner;
};

// Opened without O_NOFOLLOW, so a linked home is followed. ENOENT or ENOTDIR give none. The owner
// comes from fstat on the open descriptor, not from a second lookup of the path.
DResult<std::optional<Home>> open_home(const std::string& user_home) {
  Fd fd(::open(user_home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<Home>{};
    return Err(DaemonError::last_os_error());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err(DaemonError::last_os_error());
  return std::optional<Home>(Home{std::move(fd), fs::FileOwner{st.st_uid, st.st_gid}});
}

// `.ssh` inside the home, never through a link; none when it does not exist.
DResult<std::optional<Fd>> open_ssh_dir(const Home& home) {
  // O_NOFOLLOW makes a linked `.ssh` fail with an error instead of being followed. Only ENOENT
  // counts as absent.
  Fd fd(::openat(home.fd.get(), kSshDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<Fd>{};
    return Err(DaemonError::last_os_error());
  }
  return std::optional<Fd>(std::move(fd));
}

DResult<Fd> open_or_create_ssh_dir(const Home& home) {
  OV_ASSIGN_OR_RETURN(std::optional<Fd> existing, open_ssh_dir(home));
  if (existing) return std::move(*existing);
  // EEXIST is accepted, and the folder is then reopened through the same no-follow open. If it is
  // still missing, the result is an ENOENT error.
  if (::mkdirat(home.fd.get(), kSshDir, 0700) != 0 && errno != EEXIST) return Err(DaemonError::last_os_error());
  OV_ASSIGN_OR_RETURN(std::optional<Fd> created, open_ssh_dir(home));
  if (!created) return Err(DaemonError::io(IoError::from_errno(ENOENT)));
  // Only a `.ssh` created here is chowned. An existing one keeps its owner.
  if (::fchown(created->get(), home.owner.uid, home.owner.gid) != 0) return Err(DaemonError::last_os_error());
  return std::move(*created);
}

DResult<void> set_dir_private(const Fd& ssh_dir) {
  if (::fchmod(ssh_dir.get(), 0700) != 0) return Err(DaemonError::last_os_error());
  return Ok{};
}

// The key file's text; "" when it does not exist.
DResult<std::optional<std::string>> read_key_file(const Fd& ssh_dir) {
  auto text = fs::read_file_at_if_exists(ssh_dir.get(), kKeyFile);
  if (!text) return Err(DaemonError::io(std::move(text).error()));
  // A key file that is not valid UTF-8 fails the job instead of being rewritten.
  if (*text && !is_valid_utf8(**text)) return Err(DaemonError::io(IoError::other("stream did not contain valid UTF-8")));
  return std::move(text).value();
}

DResult<void> write_authorized_keys_file(const Fd& ssh_dir, std::string_view content, const fs::FileOwner& owner) {
  auto written = fs::write_file_atomic_at(ssh_dir.get(), kKeyFile, kKeyTemp, content, 0600, owner);
  if (!written) return Err(DaemonError::io(std::move(written).error()));
  return Ok{};
}

}  // namespace

// sshd.service is asked only when the ssh.service check fails. A timeout counts as not active.
DResult<void> ensure_ssh_service_is_active(const std::string& systemctl_bin) {
  for (const char* unit : {"ssh.service", "sshd.service"}) {
    if (run_command_with_deadline(systemctl_bin, {"is-active", unit}, updates::kJobCommandDeadline).success) {
      return Ok{};
    }
  }
  return Err(DaemonError::message(
      "Neither ssh.service nor sshd.service is active on this Ostrel Agent. Enable the device SSH service before "
      "installing a cloud-managed SSH key."));
}

// Removes each span from a start marker to the first end marker after it, both included, then
// searches again from the top. For example, [k1, start, old, end, k2] becomes "k1\nk2\n". An end
// marker with no start before it stays as an ordinary line.
std::string strip_managed_ssh_key_blocks(std::string_view text) {
  std::vector<std::string> lines = split_lines(text);
  for (;;) {
    std::size_t start = 0;
    while (start < lines.size() && !is_marker(lines[start], kManagedSshStartMarker)) ++start;
    if (start == lines.size()) break;
    std::size_t end = start + 1;
    while (end < lines.size() && !is_marker(lines[end], kManagedSshEndMarker)) ++end;
    if (end == lines.size()) break;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(start), lines.begin() + static_cast<std::ptrdiff_t>(end) + 1);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  if (!out.empty()) out += '\n';
  return out;
}

std::string upsert_managed_ssh_key_block(std::string_view text, std::string_view public_key) {
  std::string out = strip_managed_ssh_key_blocks(text);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (!out.empty()) out += '\n';
  out += kManagedSshStartMarker;
  out += '\n';
  out += trim_unicode_white_space(public_key);
  out += '\n';
  out += kManagedSshEndMarker;
  out += '\n';
  return out;
}

// The 0700 mode is set once before the read and again after the write.
DResult<void> install_managed_ssh_key(const std::string& user_home, std::string_view public_key) {
  OV_ASSIGN_OR_RETURN(std::optional<Home> home, open_home(user_home));
  if (!home) {
    return Err(DaemonError::message("Managed SSH user home '" + user_home + "' was not found; create the " +
                                    std::string(kManagedSshUser) +
                                    " account before installing a cloud-managed SSH key."));
  }
  OV_ASSIGN_OR_RETURN(Fd ssh_dir, open_or_create_ssh_dir(*home));
  OV_TRY(set_dir_private(ssh_dir));
  OV_ASSIGN_OR_RETURN(std::optional<std::string> current, read_key_file(ssh_dir));
  // A missing key file reads as empty, so the new file holds only the block.
  OV_TRY(write_authorized_keys_file(ssh_dir, upsert_managed_ssh_key_block(current.value_or(""), public_key),
                                    home->owner));
  return set_dir_private(ssh_dir);
}

DResult<CloudJobExecution> configure_ssh_access(const std::string& systemctl_bin,
                                                const cloud_messages::CloudRemoteJob& job,
                                                const std::string& device_name, const std::string& user_home) {
  // The key is trimmed, then refused if it is empty or contains CR, LF or NUL, so it cannot spill
  // out of its one line inside the block.
  if (!job.payload) return Err(DaemonError::message("configure-ssh-access job payload was missing"));
  auto payload = json::from_value<ConfigureSshAccessPayload>(*job.payload);
  if (!payload) return payload_invalid(payload.error().display());
  const std::string_view key = trim_unicode_white_space(payload->public_key);
  if (key.empty() || key.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return payload_invalid("publicKey must be a single non-empty line");
  }
  // The service check runs before any file is touched, so an inactive service leaves
  // authorized_keys unchanged.
  OV_TRY(ensure_ssh_service_is_active(systemctl_bin));
  OV_TRY(install_managed_ssh_key(user_home, key));
  return succeeded_execution("Managed SSH key '" + payload->label + "' installed for " +
                             std::string(kManagedSshUser) + " on " + device_name + ".");
}

// Every early success returns the same summary, so revoking when nothing is installed, or revoking
// twice, succeeds.
DResult<CloudJobExecution> revoke_ssh_access(const std::string& device_name, const std::string& user_home) {
  const std::string summary =
      "Managed SSH key removed from " + std::string(kManagedSshUser) + " on " + device_name + ".";
  OV_ASSIGN_OR_RETURN(std::optional<Home> home, open_home(user_home));
  if (!home) return succeeded_execution(summary);
  OV_ASSIGN_OR_RETURN(std::optional<Fd> ssh_dir, open_ssh_dir(*home));
  if (!ssh_dir) return succeeded_execution(summary);
  OV_TRY(set_dir_private(*ssh_dir));
  OV_ASSIGN_OR_RETURN(std::optional<std::string> current, read_key_file(*ssh_dir));
  if (!current) return succeeded_execution(summary);
  const std::string remaining = strip_managed_ssh_key_blocks(*current);
  // If only the managed block was there, the file is deleted rather than left empty.
  if (remaining.empty()) {
    if (::unlinkat(ssh_dir->get(), kKeyFile, 0) != 0 && errno != ENOENT) return Err(DaemonError::last_os_error());
  } else {
    OV_TRY(write_authorized_keys_file(*ssh_dir, remaining, home->owner));
    OV_TRY(set_dir_private(*ssh_dir));
  }
  return succeeded_execution(summary);
}

}  // namespace ov::jobs

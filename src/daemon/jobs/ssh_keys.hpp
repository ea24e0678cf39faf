// Cloud-managed SSH access for the appliance's login user `yelt`: one public key kept in a
// fenced block at the end of ~/.ssh/authorized_keys; every line outside a block is the
// user's and stays.
//
// The home belongs to the login user, so the daemon (root) never resolves a path below it:
// it opens the home, then `.ssh` without following a link (creating it when missing), and
// reads, replaces (temp file, fsync, rename) and deletes the key file through that folder's
// descriptor, refusing a link or anything but a regular file. The key file, and a `.ssh` the
// job created, get the home's owner and group so the SSH server accepts them. Modes: `.ssh`
// 0700, the key file 0600.
#pragma once

#include <string>
#include <string_view>

#include "common/json/record.hpp"
#include "daemon/cloud_messages/remote_job.hpp"
#include "daemon/core/error.hpp"
#include "daemon/jobs/job_execution.hpp"

namespace ov::jobs {

inline constexpr std::string_view kManagedSshUser = "yelt";
inline constexpr std::string_view kManagedSshStartMarker = "# yelt-cloud-managed-ssh:start";
inline constexpr std::string_view kManagedSshEndMarker = "# yelt-cloud-managed-ssh:end";

struct ConfigureSshAccessPayload {
  std::string public_key;
  std::string label;
  std::string algorithm;
  std::string fingerprint;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = ConfigureSshAccessPayload;
    return record("ConfigureSshAccessPayload", field("publicKey", &S::public_key), field("label", &S::label),
                  field("algorithm", &S::algorithm), field("fingerprint", &S::fingerprint));
  }
};

// Ok when "is-active ssh.service" or else "is-active sshd.service" exits 0.
DResult<void> ensure_ssh_service_is_active(const std::string& systemctl_bin);

// The text without any managed block, with line-feed line ends; "" or ending in one "\n".
// A start marker without an end marker after it stops the stripping.
std::string strip_managed_ssh_key_blocks(std::string_view text);
// The user's lines without trailing blank lines, then one block holding the trimmed key.
std::string upsert_managed_ssh_key_block(std::string_view text, std::string_view public_key);

// Puts `public_key` into the managed block of `user_home`/.ssh/authorized_keys.
DResult<void> install_managed_ssh_key(const std::string& user_home, std::string_view public_key);

DResult<CloudJobExecution> configure_ssh_access(const std::string& systemctl_bin,
                                                const cloud_messages::CloudRemoteJob& job,
                                                const std::string& device_name, const std::string& user_home);
DResult<CloudJobExecution> revoke_ssh_access(const std::string& device_name, const std::string& user_home);

}  // namespace ov::jobs

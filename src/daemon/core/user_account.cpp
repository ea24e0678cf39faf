/*
 * Reads one user's password entry, turns it into the ids and full group list a child runs with,
 * and derives that user's login variables. Both lookups start from a buffer guess and grow it
 * until the system call fits or a limit is reached.
 */
#include "daemon/core/user_account.hpp"

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace ov {

Result<std::optional<UserAccount>, IoError> find_user_account(uid_t uid) {
  // sysconf gives -1 when there is no fixed limit, so 16384 is used then.
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<std::size_t>(hint > 0 ? hint : 16384));
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  // On ERANGE the buffer doubles, from 16384 up to 1048576 at most; if it is still too small, rc
  // stays ERANGE and the result is an error.
  while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found) {
    return std::optional<UserAccount>(
        UserAccount{found->pw_name, found->pw_uid, found->pw_gid, found->pw_dir ? found->pw_dir : ""});
  }
  // "Not found" may come back as 0 or as one of these, depending on the database.
  if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) return std::optional<UserAccount>();
  return Err(IoError::from_errno(rc));
}

Result<RunAs, IoError> run_as_account(const UserAccount& account) {
  std::vector<gid_t> groups(16);
  for (int tries = 0;; ++tries) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return RunAs{account.uid, account.gid, std::move(groups)};
    }
    // On failure getgrouplist stores the count it needs; if that is no larger than the buffer, or
    // the ninth attempt has failed, no retry can help.
    if (tries == 8 || count <= static_cast<int>(groups.size())) {
      return Err(IoError::other("unable to list the groups of user " + account.name));
    }
    groups.resize(static_cast<std::size_t>(count));
  }
}

std::vector<EnvChange> login_environment(const UserAccount& account) {
  return {{"HOME", account.home}, {"USER", account.name}, {"LOGNAME", account.name}};
}

}  // namespace ov

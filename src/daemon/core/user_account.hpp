// A user's password entry, and what a child started as that user takes from it: the ids
// and groups it runs with, and the login variables of its environment. Lookups go through
// the system's user database (getpwuid_r, getgrouplist); nothing is cached.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/error.hpp"
#include "common/result.hpp"
#include "daemon/core/process.hpp"

namespace ov {

struct UserAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // primary group
  std::string home;
};

// The entry of `uid`; none when the database has no such user.
Result<std::optional<UserAccount>, IoError> find_user_account(uid_t uid);

// The user's ids with every group it belongs to (the primary one included).
Result<RunAs, IoError> run_as_account(const UserAccount& account);

// HOME, USER and LOGNAME set from the entry.
std::vector<EnvChange> login_environment(const UserAccount& account);

}  // namespace ov

// Waiting for processes in tests: for one to end (a child's own children, which the test
// cannot reap) and for one to be running a given program.
#pragma once

#include <filesystem>
#include <sys/types.h>
#include <system_error>

#include "support/eventually.hpp"
#include "support/proc_files.hpp"

namespace ov::test {

// True once `pid` is gone or a zombie (reaped or not by whoever inherited it).
inline bool process_ended(pid_t pid) {
  return eventually([pid] { return process_gone_or_zombie(pid); });
}

// True once `pid` executes `program` (its exec has happened), false if it never does.
inline bool process_runs(pid_t pid, const std::filesystem::path& program) {
  const std::filesystem::path exe = "/proc/" + std::to_string(pid) + "/exe";
  const std::filesystem::path wanted = std::filesystem::weakly_canonical(program);
  return eventually([&] {
    std::error_code ec;
    return std::filesystem::read_symlink(exe, ec) == wanted && !ec;
  });
}

}  // namespace ov::test

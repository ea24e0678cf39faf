// Provisioner: the library's handle on one managed runtime, its path layout and its settings
// (read from the environment when the handle is built). It lists the install checkpoints,
// repairs the runtime's command-line access and writes the provisioner's one state file.
//
// The wall clock and the sleeps of the access repair go through ProvisionerClock, so tests
// neither wait nor depend on the time of day.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "provisioner/checkpoints.hpp"
#include "provisioner/config.hpp"
#include "provisioner/error.hpp"
#include "provisioner/paths.hpp"

namespace ov::provisioner {

struct ProvisionerClock {
  std::function<std::uint64_t()> now_unix_seconds;
  std::function<void(std::chrono::milliseconds)> sleep;

  // The system clock and a real sleep of the calling thread.
  static ProvisionerClock system();
};

class Provisioner {
 public:
  explicit Provisioner(ProvisionerPaths paths, ProvisionerClock clock = ProvisionerClock::system());

  const ProvisionerPaths& paths() const { return paths_; }
  const ProvisionerConfig& config() const { return config_; }

  // The eleven checkpoint rows for the draft, completed only when checkpoints.json was
  // recorded for that draft. Writes nothing.
  PResult<std::vector<ProvisionerCheckpointStatus>> checkpoint_statuses_for_draft_fingerprint(
      std::uint64_t draft_fingerprint) const;

  // ---- command-line access of the runtime's group ---------------------------------------
  //
  // Each target is resolved once (symbolic links followed) and handled only when the result
  // is the canonical runtime directory or lies below it; anything else counts as missing.
  // Group and mode are then changed through a descriptor opened on the resolved path
  // without following a link, so a link planted in the runtime tree never hands a file
  // outside it to the group. `.env` is handled only when it is itself a regular file.

  // The nine targets, in order: the runtime, config, data, logs, .local/bin and install
  // directories, venv, venv/bin and the runtime program.
  std::vector<std::filesystem::path> runtime_cli_access_targets(const std::filesystem::path& program) const;
  // With a group: group and 0750 on every target, group and 0640 on `.env`. Without: 0755
  // on every target. The first failure stops the refresh.
  PResult<void> refresh_runtime_cli_access(const std::filesystem::path& program) const;
  // Whether every handled target has group `gid` and permission bits 0750, and `.env`
  // group `gid` and 0640.
  PResult<bool> runtime_cli_access_matches(gid_t gid, const std::filesystem::path& program) const;
  // Refreshes until three checks in a row match (at most 12 attempts, 250 ms apart), then
  // checks once more. Without a group: success, nothing changed.
  PResult<void> ensure_runtime_cli_access_stable(const std::filesystem::path& program) const;
  // The first regular file (links followed) of .local/bin/ostrel, ostrel-agent/venv/bin/ostrel
  // and ostrel-agent/ostrel.
  std::optional<std::filesystem::path> resolve_runtime_ostrel_binary() const;
  // Finds the program, makes the access stable and records the repair time in
  // runtime-repair-state.json.
  PResult<void> repair_runtime_access() const;

 private:
  ProvisionerPaths paths_;
  ProvisionerConfig config_;
  ProvisionerClock clock_;
};

// ---- the system group database and group ownership ------------------------------------

// The group's id, or none when no such group exists.
PResult<std::optional<gid_t>> lookup_group_id(std::string_view name);
// YELT_OSTREL_CLI_GROUP when set (it must exist), else "yelt" when it exists, else none.
PResult<std::optional<gid_t>> resolve_cli_access_group_id();
// Changes the group of `path` (following links) and leaves its owner.
PResult<void> set_group_ownership(const std::filesystem::path& path, gid_t gid);

}  // namespace ov::provisioner

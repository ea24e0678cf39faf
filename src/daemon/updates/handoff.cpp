/*
 * Schedules and completes work that has to outlive the daemon process: a delayed daemon restart, a
 * runtime cleanup, and a service-update handoff that restarts the daemon and rolls back to a
 * backup binary on failure. Each scheduler builds systemd-run arguments for a transient oneshot
 * unit, named with a Unix time, started 3 s after activation and collected when done. Its command
 * is systemctl, or the daemon binary with handoff flags. complete_service_update_handoff and
 * complete_runtime_cleanup_handoff take the same values those flags carry.
 */
#include "daemon/updates/handoff.hpp"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "daemon/core/command.hpp"
#include "daemon/core/config.hpp"
#include "daemon/health/recovery.hpp"
#include "daemon/updates/history.hpp"
#include "provisioner/paths.hpp"

namespace ov::updates {

namespace stdfs = std::filesystem;

namespace {

// Copies `backup` to a temp sibling of `target` at mode 0755 and renames it over `target`.
Result<void, IoError> restore_program(const stdfs::path& backup, const stdfs::path& target) {
  OV_ASSIGN_OR_RETURN(std::string content, fs::read_file(backup));
  // Mode 0755 is set whatever the backup's mode was, so the restored program stays executable.
  return fs::write_file_atomic(target, content, 0755, "restore.tmp");
}

// Removes a tree; a path that does not exist is skipped.
Result<void, IoError> remove_tree(const stdfs::path& path) {
  if (path.empty()) return Ok{};
  std::error_code ec;
  (void)stdfs::symlink_status(path, ec);
  if (ec) {
    if (ec.value() == ENOENT || ec.value() == ENOTDIR) return Ok{};
    return Err(IoError::from_errno(ec.value()));
  }
  // An ENOENT here, from a tree removed in the meantime, still counts as success.
  stdfs::remove_all(path, ec);
  if (ec && ec.value() != ENOENT) return Err(IoError::from_errno(ec.value()));
  return Ok{};
}

// Removes one file; a path that does not exist is skipped.
Result<void, IoError> remove_file(const stdfs::path& path) {
  if (path.empty()) return Ok{};
  // unlink removes a link itself rather than its target; ENOENT counts as already done.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err(IoError::last_os_error());
  return Ok{};
}

// An unset variable gives the fallback. A set but empty one gives an empty path, which remove_file
// then skips.
stdfs::path env_path_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value ? stdfs::path(value) : stdfs::path(fallback);
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// The outcome is discarded, so the cleanup goes on whatever systemctl reports.
void run_ignored(const std::string& systemctl_bin, std::vector<std::string> args) {
  (void)run_systemctl_blocking(systemctl_bin, args);
}

std::string path_text(const stdfs::path& path) { return decode_utf8_lossy(path.native()); }

}  // namespace

// now_unix goes into the unit name; for example, 1000 gives
// yelt-ostrel-daemon-restart-handoff-1000. The unit runs `systemctl restart` on the daemon unit,
// and --collect lets systemd unload it even after a failure.
std::vector<std::string> delayed_daemon_restart_args(const std::string& systemctl_bin, std::uint64_t now_unix) {
  return {"--unit",
          "yelt-ostrel-daemon-restart-handoff-" + std::to_string(now_unix),
          "--collect",
          "--service-type=oneshot",
          "--on-active",
          "3s",
          decode_utf8_lossy(systemctl_bin),
          "restart",
          std::string(kDaemonUnit)};
}

CommandResult schedule_delayed_daemon_restart_handoff(const std::string& systemd_run_bin,
                                                      const std::string& systemctl_bin) {
  // Only the scheduling is awaited, bounded by kJobCommandDeadline; the restart itself runs 3 s
  // later, after this returns.
  return run_command_with_deadline(systemd_run_bin, delayed_daemon_restart_args(systemctl_bin, now_unix_seconds()),
                                   kJobCommandDeadline);
}

std::vector<std::string> runtime_cleanup_handoff_args(const RuntimeCleanupHandoffArgs& args, std::uint64_t now_unix) {
  std::vector<std::string> out = {"--unit",
                                  "yelt-ostrel-runtime-cleanup-handoff-" + std::to_string(now_unix),
                                  "--collect",
                                  "--service-type=oneshot",
                                  "--on-active",
                                  "3s"};
  // Each variable is passed with --setenv only when present, so an unset one stays unset in the
  // transient unit, where env_path_or then falls back to kGatewayUnitFile.
  if (args.gateway_unit_path_env) {
    out.push_back(std::string("--setenv=") + kGatewayUnitPathEnv + "=" + *args.gateway_unit_path_env);
  }
  if (args.cli_bin_path_env) {
    out.push_back(std::string("--setenv=") + kCliBinPathEnv + "=" + *args.cli_bin_path_env);
  }
  // Everything after the options is the command systemd-run starts: the daemon binary with
  // --runtime-cleanup-handoff and the four values complete_runtime_cleanup_handoff takes.
  for (std::string arg : {decode_utf8_lossy(args.daemon_binary_path), std::string("--runtime-cleanup-handoff"),
                          std::string("--systemctl-bin"), decode_utf8_lossy(args.systemctl_bin),
                          std::string("--history-path"), decode_utf8_lossy(args.history_path),
                          std::string("--update-status-path"), decode_utf8_lossy(args.update_status_path),
                          std::string("--setup-root"), decode_utf8_lossy(args.setup_root)}) {
    out.push_back(std::move(arg));
  }
  return out;
}

CommandResult schedule_runtime_cleanup_handoff(const std::string& systemd_run_bin, RuntimeCleanupHandoffArgs args) {
  // Both values are read from this process's environment and overwrite whatever the caller put in
  // args.
  args.gateway_unit_path_env = env_value(kGatewayUnitPathEnv);
  // The daemon itself ignores a program path that is not UTF-8 (cli_executable_path), and so
  // does the unit when it is not passed on.
  args.cli_bin_path_env = env_value(kCliBinPathEnv);
  if (args.cli_bin_path_env && !is_valid_utf8(*args.cli_bin_path_env)) args.cli_bin_path_env.reset();
  return run_command_with_deadline(systemd_run_bin, runtime_cleanup_handoff_args(args, now_unix_seconds()),
                                   kJobCommandDeadline);
}

std::vector<std::string> service_update_handoff_args(const stdfs::path& daemon_binary_path,
                                                     const std::string& systemctl_bin, const stdfs::path& backup_path,
                                                     std::uint64_t now_unix) {
  // Builds a name-safe stem from kDaemonUnit: a ".service" suffix is dropped and the remaining
  // dots become dashes, so "a.b.service" gives "a-b".
  std::string unit_stem(kDaemonUnit);
  if (unit_stem.ends_with(".service")) unit_stem.resize(unit_stem.size() - std::string_view(".service").size());
  for (char& c : unit_stem) {
    if (c == '.') c = '-';
  }
  // The same daemon path is both the program the transient unit runs and the
  // --service-update-handoff-target.
  const std::string daemon = path_text(daemon_binary_path);
  return {"--unit",
          "yelt-ostrel-update-handoff-" + unit_stem + "-" + std::to_string(now_unix),
          "--collect",
          "--service-type=oneshot",
          "--on-active",
          "3s",
          daemon,
          "--service-update-handoff",
          "--systemctl-bin",
          systemctl_bin,
          "--service-update-handoff-unit",
          std::string(kDaemonUnit),
          "--service-update-handoff-target",
          daemon,
          "--service-update-handoff-backup",
          path_text(backup_path)};
}

CommandResult schedule_service_update_handoff(const std::string& systemd_run_bin,
                                              const stdfs::path& daemon_binary_path, const std::string& systemctl_bin,
                                              const stdfs::path& backup_path, std::uint64_t now_unix) {
  // Unlike the other two schedulers, this uses run_command_blocking rather than the deadline
  // variant, and it takes now_unix from the caller.
  return run_command_blocking(systemd_run_bin,
                              service_update_handoff_args(daemon_binary_path, systemctl_bin, backup_path, now_unix));
}

DResult<void> complete_service_update_handoff(const std::string& systemctl_bin, const std::string& unit,
                                              const stdfs::path& target, const stdfs::path& backup) {
  // The first restart's error text is kept for the final message.
  auto first = health::restart_and_verify_service(systemctl_bin, unit);
  if (first) return Ok{};
  // An I/O failure while restoring is returned alone, without the restart error.
  if (auto restored = restore_program(backup, target); !restored) {
    return Err(DaemonError::io(std::move(restored).error()));
  }
  auto second = health::restart_and_verify_service(systemctl_bin, unit);
  // A successful restart after the restore also returns Ok.
  if (second) return Ok{};
  // Both restart errors are joined, for example "A; restored previous binary but failed to restart
  // U during rollback: B".
  return Err(DaemonError::message(first.error() + "; restored previous binary but failed to restart " + unit +
                                  " during rollback: " + second.error()));
}

DResult<void> complete_runtime_cleanup_handoff(const std::string& systemctl_bin, const stdfs::path& history_path,
                                               const stdfs::path& update_status_path,
                                               const stdfs::path& setup_root) {
  const stdfs::path gateway_unit_file = env_path_or(kGatewayUnitPathEnv, kGatewayUnitFile);
  const stdfs::path cli_path = cli_executable_path();
  const std::string gateway(health::kGatewayUnit);
  // The gateway is stopped, cleared of its failed state and disabled before its files go, each
  // step best-effort.
  run_ignored(systemctl_bin, {"stop", gateway});
  run_ignored(systemctl_bin, {"reset-failed", gateway});
  run_ignored(systemctl_bin, {"disable", gateway});

  // Paths are rooted at setup_root/phase3; the first I/O error from any tree or file removal
  // aborts the remaining steps.
  const provisioner::ProvisionerPaths paths(setup_root / "phase3");
  for (const auto& tree : {paths.phase3_dir(), paths.runtime_dir()}) {
    if (auto r = remove_tree(tree); !r) return Err(DaemonError::io(std::move(r).error()));
  }
  for (const auto& file : {gateway_unit_file, cli_path}) {
    if (auto r = remove_file(file); !r) return Err(DaemonError::io(std::move(r).error()));
  }

  const std::string daemon(kDaemonUnit);
  // daemon-reload follows the removal of the gateway unit file; the daemon unit is then stopped
  // and its failed state cleared.
  run_ignored(systemctl_bin, {"daemon-reload"});
  run_ignored(systemctl_bin, {"stop", daemon});
  run_ignored(systemctl_bin, {"reset-failed", daemon});

  // The three state files are removed while the daemon is stopped, the update history derived from
  // update_status_path included.
  for (const auto& file : {history_path, update_status_path, update_history_path(update_status_path)}) {
    if (auto r = remove_file(file); !r) return Err(DaemonError::io(std::move(r).error()));
  }

  // Only this final start is checked, and its output text becomes the error.
  auto started = run_systemctl_blocking(systemctl_bin, {"start", daemon});
  if (!started.success) return Err(DaemonError::message(std::move(started.text)));
  return Ok{};
}

}  // namespace ov::updates

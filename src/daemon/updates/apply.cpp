/*
 * Runs the apply-updates job: loads the manifest, picks the components its status marks available,
 * and for each one checks the metadata, loads and verifies the bytes, then installs it. Bundles
 * (setup UI, web-server config, service units) go through their own install routines; programs go
 * through stage, check, back up, rename, check again and restart, rolling back on failure.
 * Installs that would restart the daemon's own unit only record themselves in the run's pending
 * restart. finish_update_apply_run builds the post-apply status first, then schedules that one
 * restart (rolling back if scheduling fails), and only then writes status and history.
 * UpdateApplyRun is the state carried from the loop through apply_component into that finish step.
 */
#include "daemon/updates/apply.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "daemon/health/recovery.hpp"
#include "daemon/updates/bundle.hpp"
#include "daemon/updates/catalogue.hpp"
#include "daemon/updates/handoff.hpp"
#include "provisioner/paths.hpp"

namespace ov::updates {

namespace stdfs = std::filesystem;

namespace {

// Every history entry written here carries this action, since each outcome goes through
// record_outcome.
constexpr std::string_view kApplyAction = "apply-updates";

std::string trimmed(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

// True only for a set value that is not all white space, so an absent field and "  " both count as
// missing in apply_component's checks.
bool present(const std::optional<std::string>& text) {
  return text && !trim_unicode_white_space(*text).empty();
}

// Keeps a component label to a single file name in the backup root: "a/b" becomes "a-b" rather
// than a path into a subdirectory.
std::string dashed(std::string text) {
  for (char& c : text) {
    if (c == '/') c = '-';
  }
  return text;
}

// An empty list gives ""; {"a", "b"} with ", " gives "a, b".
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::vector<std::string> names_of(const std::vector<AppliedUpdate>& applied) {
  std::vector<std::string> names;
  names.reserve(applied.size());
  for (const auto& a : applied) names.push_back(a.component);
  return names;
}

// The injected clock wins when set. Each call reads the clock again, so one component's staging
// and backup names may carry different seconds.
std::uint64_t now_of(const UpdateApplyInputs& inputs) {
  return inputs.now_unix ? inputs.now_unix() : now_unix_seconds();
}

// Field order follows BundleInstallTargets: setup UI root, web-server config file, unit directory,
// systemctl.
BundleInstallTargets bundle_targets_of(const UpdateApplyInputs& inputs) {
  return {inputs.paths.setup_ui_root, inputs.paths.setup_ui_nginx_config, inputs.paths.systemd_unit_dir,
          inputs.systemctl_bin};
}

// Saves `status`, appends the history entry and returns the job result.
DResult<UpdateApplyOutcome> record_outcome(const UpdateApplyInputs& inputs, const UpdateStatus& status,
                                           std::string history_state, std::string summary,
                                           std::vector<std::string> targets, std::vector<std::string> applied,
                                           std::vector<std::string> unsupported, bool rollback,
                                           std::optional<std::string> note, bool succeeded) {
  // The status is saved before the history entry. If saving fails, the error returns here and no
  // history entry is appended.
  OV_TRY(save_update_status(inputs.update_status_path, status));
  // summary is copied here, not moved, because the same text is returned in the outcome below.
  auto entry = build_update_history_entry(std::string(kApplyAction), std::move(history_state), status, summary,
                                          std::move(targets), std::move(applied), std::move(unsupported), rollback,
                                          std::move(note));
  OV_TRY(append_update_history_entry(inputs.update_status_path, std::move(entry)));
  // A failed job is still a successful DResult. succeeded only picks the state text, and errors
  // are returned only when status or history cannot be written.
  return UpdateApplyOutcome{succeeded ? "succeeded" : "failed", std::move(summary)};
}

// ---- program families ----

struct ProgramFamily {
  stdfs::path target;
  std::optional<std::string> unit;  // restarted and verified after the install
  std::string restored_what;        // "binary", "runtime daemon binary", ...
};

// Tries three locations under the provisioned layout in order and returns the first that is a
// regular file. stat follows symlinks, so a link to a regular file also counts. With none found,
// apply_component fails before any download.
std::optional<stdfs::path> agent_runtime_target(const stdfs::path& setup_root) {
  const auto paths = provisioner::ProvisionerPaths::from_setup_root(setup_root);
  for (const auto& candidate : {paths.runtime_local_bin_dir() / "ostrel",
                                paths.runtime_install_dir() / "venv" / "bin" / "ostrel",
                                paths.runtime_install_dir() / "ostrel"}) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return std::nullopt;
}

// The daemon gets no unit, so install_program never restarts it; its restart is left to
// schedule_pending_restart. The default branch takes every other family and uses agent_target,
// which apply_component fills only for agent_runtime and leaves empty otherwise.
ProgramFamily program_family(UpdateFamily family, const UpdateApplyInputs& inputs, const stdfs::path& agent_target) {
  switch (family) {
    case UpdateFamily::daemon: return {inputs.paths.daemon_binary, std::nullopt, "runtime daemon binary"};
    case UpdateFamily::local_api:
      return {inputs.paths.local_api_binary, "yelt-ostrel-local-api.service", "binary"};
    case UpdateFamily::ble: return {inputs.paths.ble_binary, "yelt-ostrel-ble.service", "binary"};
    case UpdateFamily::local_discovery_helper:
      return {inputs.paths.local_discovery_helper, std::nullopt, "local discovery helper"};
    default: return {agent_target, std::string(health::kGatewayUnit), "managed Ostrel runtime"};
  }
}

// Puts the previous program back after the failure `e` and restarts its unit when it has one.
DaemonError roll_back_program(const ProgramFamily& family, const stdfs::path& backup, const std::string& e,
                              const std::string& systemctl_bin) {
  // If the backup cannot be copied back, only that copy error is returned, and the original
  // failure text e is dropped.
  if (auto restored = restore_backup_file(backup, family.target); !restored) return std::move(restored).error();
  // finish_update_apply_run searches for "restored previous" to mark the history entry as a
  // rollback, so this wording must stay.
  const std::string restored_text = e + "; restored previous " + family.restored_what;
  if (!family.unit) return DaemonError::message(restored_text + " from backup");
  // After a rollback the unit is restarted again so it runs the restored program. A failed restart
  // is reported alongside the restore rather than replacing it.
  auto restarted = health::restart_and_verify_service(systemctl_bin, *family.unit);
  if (restarted) return DaemonError::message(restored_text + " from backup");
  return DaemonError::message(restored_text + " but failed to restart " + *family.unit +
                              " during rollback: " + restarted.error());
}

// The version line the installed program reported, and the backup kept so a deferred daemon
// restart can still be rolled back.
struct ProgramInstall {
  std::string version;
  stdfs::path backup;
};

// Order matters. Failures up to the backup leave the target untouched; once the rename has
// happened, every failure goes through roll_back_program.
DResult<ProgramInstall> install_program(const ProgramFamily& family,
                                        const UpdateManifestComponent& component, std::string_view bytes,
                                        const stdfs::path& backup_root, const UpdateApplyInputs& inputs) {
  OV_ASSIGN_OR_RETURN(stdfs::path staged, stage_update_artifact(family.target, bytes, now_of(inputs)));
  if (auto provenance = verify_binary_artifact_provenance(staged, component.component, component.latest_version,
                                                          inputs.version_deadline);
      !provenance) {
    ::unlink(staged.c_str());
    return Err(std::move(provenance).error());
  }
  // The backup is taken only after the provenance check passes, so a rejected artifact never
  // creates one. It fails when the target is not an existing regular file, so a program is only
  // ever replaced, never installed fresh.
  OV_ASSIGN_OR_RETURN(stdfs::path backup,
                      backup_existing_file(family.target, backup_root, component.component, now_of(inputs)));
  if (auto renamed = fs::rename_durably(staged, family.target); !renamed) {
    return Err(DaemonError::io(std::move(renamed).error()));
  }
  // The program is checked again at its final path. The returned line becomes the version recorded
  // in run.applied.
  auto version = verify_applied_binary_version(family.target, component.latest_version, inputs.version_deadline);
  if (!version) return Err(roll_back_program(family, backup, version.error().display(), inputs.systemctl_bin));
  // The daemon and the local discovery helper have no unit, so nothing restarts here.
  if (family.unit) {
    auto restarted = health::restart_and_verify_service(inputs.systemctl_bin, *family.unit);
    if (!restarted) return Err(roll_back_program(family, backup, restarted.error(), inputs.systemctl_bin));
  }
  return ProgramInstall{std::move(version).value(), std::move(backup)};
}

// The common checks, then the family's install. A daemon program or service units leave
// their restart pending in `run`.
DResult<std::string> apply_component(UpdateFamily family, const UpdateManifestComponent& component,
                                     const std::string& source, const LoadedUpdateManifest& loaded,
                                     const stdfs::path& backup_root, const UpdateApplyInputs& inputs,
                                     UpdateApplyRun& run) {
  // Both metadata checks run before any download.
  if (!present(component.artifact_url)) {
    return Err(DaemonError::message("update manifest component '" + component.component +
                                    "' is missing an artifact_url"));
  }
  if (!present(component.sha256)) {
    return Err(DaemonError::message("update manifest component '" + component.component +
                                    "' is missing sha256 integrity metadata"));
  }
  stdfs::path agent_target;
  // The runtime's location is resolved before downloading, so a missing runtime fails without a
  // fetch.
  if (family == UpdateFamily::agent_runtime) {
    auto found = agent_runtime_target(inputs.setup_root);
    if (!found) {
      return Err(DaemonError::message(
          "managed Ostrel runtime binary is unavailable; rerun provisioning before apply-updates"));
    }
    agent_target = *found;
  }
  // load_update_artifact pairs the artifact location with the manifest source to enforce the local
  // or same-origin https rule.
  OV_ASSIGN_OR_RETURN(std::string bytes,
                      load_update_artifact(source, trimmed(*component.artifact_url),
                                           std::chrono::duration_cast<std::chrono::milliseconds>(inputs.update_timeout),
                                           inputs.fetch));
  // The digest is checked before the signature, and the signature only matters when a trust key
  // was loaded.
  OV_TRY(verify_update_artifact_sha256(bytes, *component.sha256));
  OV_TRY(verify_update_artifact_signature(bytes, component, loaded.trust_key));

  const auto targets = bundle_targets_of(inputs);
  switch (family) {
    case UpdateFamily::setup_ui:
      return apply_setup_ui_update(component, bytes, backup_root, targets, now_of(inputs));
    case UpdateFamily::setup_ui_nginx_config:
      return apply_setup_ui_nginx_config_update(component, bytes, backup_root, targets, now_of(inputs));
    case UpdateFamily::service_units: {
      OV_ASSIGN_OR_RETURN(ManagedServiceUnitInstall installed,
                          apply_managed_service_unit_update(component, bytes, backup_root, targets, now_of(inputs)));
      // Only the first service-unit install of a run is recorded for the deferred restart and its
      // rollback.
      if (!run.pending.units_component) {
        run.pending.units_component = component.component;
        // Stored in the order daemon, local API, BLE; schedule_pending_restart reads them back by
        // index 0, 1 and 2.
        run.pending.unit_backups = {installed.backups.daemon_unit, installed.backups.local_api_unit,
                                    installed.backups.ble_unit};
        run.pending.units_metadata_backup = installed.backups.metadata;
      }
      return std::move(installed.version);
    }
    default: break;
  }
  const ProgramFamily program = program_family(family, inputs, agent_target);
  OV_ASSIGN_OR_RETURN(ProgramInstall installed,
                      install_program(program, component, bytes, backup_root, inputs));
  // Likewise, only the first daemon program of a run is recorded. Its backup lets the handoff or a
  // failed schedule restore the old program.
  if (family == UpdateFamily::daemon && !run.pending.daemon_component) {
    run.pending.daemon_component = component.component;
    run.pending.daemon_backup = installed.backup;
  }
  return std::move(installed.version);
}

bool is_daemon_name(const std::string& name) { return update_component_family(name) == UpdateFamily::daemon; }

// 1 gives ""; 0 or 2 gives "s".
std::string plural(std::size_t n) { return n == 1 ? "" : "s"; }

// Schedules the run's one restart of the daemon's unit. When that fails, the pending
// families are rolled back (daemon program first) and leave the applied list; the failure
// becomes the run's (or is appended to an earlier failure's text).
void schedule_pending_restart(const UpdateApplyInputs& inputs, UpdateApplyRun& run) {
  const PendingDaemonRestart& pending = run.pending;
  if (!pending.any()) return;
  // An installed daemon program picks the service-update handoff, which is given the program path
  // and its backup. Units alone pick the delayed restart.
  const CommandResult scheduled =
      pending.daemon_component
          ? schedule_service_update_handoff(inputs.systemd_run_bin, inputs.paths.daemon_binary, inputs.systemctl_bin,
                                            pending.daemon_backup, now_of(inputs))
          : schedule_delayed_daemon_restart_handoff(inputs.systemd_run_bin, inputs.systemctl_bin);
  if (scheduled.success) return;

  // Each rollback's display() wraps the text so far, so the final text holds the scheduling
  // failure, then the daemon restore, then the units' restore.
  std::string text = scheduled.text;
  if (pending.daemon_component) {
    const ProgramFamily daemon{inputs.paths.daemon_binary, std::nullopt, "runtime daemon binary"};
    text = roll_back_program(daemon, pending.daemon_backup, text, inputs.systemctl_bin).display();
  }
  if (pending.units_component) {
    // unit_backups always holds three entries when units_component is set, because apply_component
    // fills both together.
    ManagedServiceUnitBackups backups{pending.unit_backups.at(0), pending.unit_backups.at(1),
                                      pending.unit_backups.at(2), pending.units_metadata_backup};
    text = roll_back_managed_service_units(backups, bundle_targets_of(inputs), text).display();
  }
  // Comparing with an unset optional is always false, so only names actually recorded as pending
  // are removed.
  std::erase_if(run.applied, [&](const AppliedUpdate& a) {
    return a.component == pending.daemon_component || a.component == pending.units_component;
  });
  // An earlier component's loop failure keeps its name as failed_component. Installs made before
  // it were still scheduled, and this text is appended to that failure.
  if (run.failed_component) {
    run.failure += "; " + text;
  } else {
    run.failed_component = pending.daemon_component ? pending.daemon_component : pending.units_component;
    run.failure = std::move(text);
  }
}

}  // namespace

stdfs::path update_backup_root(const stdfs::path& status_path, const stdfs::path& default_state_dir) {
  return update_state_dir(status_path, default_state_dir) / "update-backups";
}

// relative_path() is empty for "" and for "/", so both fail before anything is written.
DResult<stdfs::path> stage_update_artifact(const stdfs::path& target, std::string_view bytes, std::uint64_t now_unix) {
  if (target.empty() || target.relative_path().empty()) {
    return Err(DaemonError::message("cannot update " + target.string() + " because it has no parent directory"));
  }
  const stdfs::path staged = fs::temp_sibling(target, "yelt-update-" + std::to_string(now_unix));
  if (auto made = fs::create_dir_all(target.parent_path()); !made) return Err(DaemonError::io(std::move(made).error()));
  // Mode 0755 lets the staged file run for its "--version" provenance check before it replaces the
  // target.
  if (auto written = fs::write_new_file(staged, bytes, 0755); !written) {
    return Err(DaemonError::io(std::move(written).error()));
  }
  return staged;
}

DResult<stdfs::path> backup_existing_file(const stdfs::path& source, const stdfs::path& backup_root,
                                          const std::string& label, std::uint64_t now_unix) {
  std::error_code ec;
  // With the error_code overload, a stat error returns false and so counts as a missing file.
  if (!stdfs::is_regular_file(source, ec)) {
    return Err(DaemonError::message("cannot update " + label + " because " + source.string() + " does not exist"));
  }
  if (auto made = fs::create_dir_all(backup_root); !made) return Err(DaemonError::io(std::move(made).error()));
  // Label "a/b" at time 100 gives "a-b-100-backup".
  const stdfs::path backup = backup_root / (dashed(label) + "-" + std::to_string(now_unix) + "-backup");
  OV_TRY(fs::copy_file_atomic(source, backup, 0755, "yelt-backup.tmp"));
  return backup;
}

DResult<void> restore_backup_file(const stdfs::path& backup, const stdfs::path& target) {
  OV_TRY(fs::copy_file_atomic(backup, target, 0755, "yelt-restore.tmp"));
  return Ok{};
}

// For example, n=1, device "d", nothing unsupported, no daemon: note "Applied 1 supported update
// on d." and summary "Applied 1 update on d.". With a daemon, both texts also mention the
// scheduled handoff.
UpdateApplySuccessTexts update_apply_success_texts(std::size_t n, const std::string& device,
                                                   const std::vector<std::string>& unsupported, bool daemon) {
  const std::string count = std::to_string(n) + " ";
  const std::string s = plural(n);
  const std::string u = join(unsupported, ", ");
  UpdateApplySuccessTexts texts;
  const std::string applied_supported = "Applied " + count + "supported update" + s + " on " + device;
  if (unsupported.empty()) {
    texts.note = applied_supported + (daemon ? "; a delayed runtime daemon restart handoff is scheduled." : ".");
    texts.summary =
        "Applied " + count + "update" + s + " on " + device + (daemon ? "; runtime daemon restart handoff scheduled." : ".");
  } else if (!daemon) {
    texts.note = applied_supported + "; unsupported advertised components remain: " + u + ".";
    texts.summary = applied_supported + "; skipped unsupported components: " + u + ".";
  } else {
    texts.note = applied_supported +
                 "; a delayed runtime daemon restart handoff is scheduled and unsupported advertised components "
                 "remain: " + u + ".";
    texts.summary = applied_supported +
                    "; runtime daemon restart handoff scheduled and unsupported components were skipped: " + u + ".";
  }
  return texts;
}

std::string all_unsupported_update_text(const std::vector<std::string>& unsupported) {
  return "Available updates are currently unsupported by the daemon apply path: " + join(unsupported, ", ") + ".";
}

DResult<UpdateApplyOutcome> finish_update_apply_run(const UpdateApplyInputs& inputs, const std::string& source,
                                                    const LoadedUpdateManifest& loaded, const UpdateStatus& pre_apply,
                                                    UpdateApplyRun run) {
  // The status is rebuilt only when nothing failed and something applied, and before the restart
  // is scheduled. Later code dereferences post_apply only in that same case: scheduling can set
  // failed_component and shrink applied, but never the reverse.
  std::optional<UpdateStatus> post_apply;
  if (!run.failed_component && !run.applied.empty()) {
    health::RuntimeHealthSnapshot snapshot = inputs.snapshot;
    for (const auto& a : run.applied) {
      // The snapshot copy takes the first applied runtime's version, so the rebuilt status sees
      // the new runtime rather than the one present before the run.
      if (update_component_family(a.component) == UpdateFamily::agent_runtime) {
        snapshot.runtime_artifacts.ostrel_version = a.version;
        break;
      }
    }
    post_apply = build_update_status(source, now_of(inputs), loaded.manifest.components, loaded.trust, snapshot,
                                     inputs.paths, inputs.version_deadline);
  }
  schedule_pending_restart(inputs, run);

  const std::string& device = inputs.device_name;
  if (run.failed_component) {
    const bool rollback = run.failure.find("restored previous") != std::string::npos;
    // A failed run saves the pre-apply status, even when earlier components were installed; only
    // the history entry lists them as applied.
    return record_outcome(inputs, pre_apply, "failed", "Apply updates failed on " + device + ": " + run.failure,
                          run.targets, names_of(run.applied), run.unsupported, rollback,
                          "Update apply stopped while processing '" + *run.failed_component + "'.", false);
  }
  // No failure and nothing applied means every available component was unsupported.
  if (run.applied.empty()) {
    const std::string text = all_unsupported_update_text(run.unsupported);
    return record_outcome(inputs, pre_apply, "failed", "Apply updates failed on " + device + ": " + text, run.targets,
                          {}, run.unsupported, false, text, false);
  }

  UpdateStatus status = std::move(*post_apply);
  // Forces each applied component's line to the installed version and to not available, whatever
  // the rebuilt status derived.
  for (const auto& a : run.applied) {
    for (auto& line : status.components) {
      if (line.component == a.component) {
        line.current_version = a.version;
        line.available = false;
      }
    }
  }
  std::size_t still_available = 0;
  for (const auto& line : status.components) still_available += line.available ? 1 : 0;
  // For example, two lines still available gives "update-available"; none gives "current".
  status.status = still_available > 0 ? "update-available" : "current";
  status.summary = available_count_text(still_available);
  const bool daemon_applied =
      std::any_of(run.applied.begin(), run.applied.end(), [](const AppliedUpdate& a) { return is_daemon_name(a.component); });
  auto texts = update_apply_success_texts(run.applied.size(), device, run.unsupported, daemon_applied);
  status.note = texts.note;
  return record_outcome(inputs, status, "succeeded", texts.summary, run.targets, names_of(run.applied),
                        run.unsupported, false, status.note, true);
}

DResult<UpdateApplyOutcome> apply_available_updates(const UpdateApplyInputs& inputs) {
  const std::uint64_t run_time = now_of(inputs);
  const std::string& device = inputs.device_name;
  // An absent source, or one that is only white space, gives the "unconfigured" outcome without
  // loading anything.
  const std::string source = inputs.update_manifest_source ? trimmed(*inputs.update_manifest_source) : "";
  if (source.empty()) {
    const UpdateStatus status = unconfigured_update_status(run_time);
    return record_outcome(inputs, status, "unconfigured",
                          "Cannot apply updates on " + device + " without a configured manifest.", {}, {}, {}, false,
                          status.note, false);
  }

  auto loaded = load_update_manifest(source, inputs.update_trust_public_key_path,
                                     std::chrono::duration_cast<std::chrono::milliseconds>(inputs.update_timeout),
                                     inputs.fetch);
  if (!loaded) {
    const UpdateStatus status = failed_update_status(
        source, run_time, loaded.error(), "The last apply-updates attempt failed before any install step ran.");
    // The summary carries the error message truncated to 200 and passed through secret redaction.
    const std::string m = redact_secret_like_text(truncate_text(loaded.error().message, 200));
    return record_outcome(inputs, status, "failed", "Apply updates failed on " + device + ": " + m, {}, {}, {}, false,
                          status.note, false);
  }

  const UpdateStatus pre_apply =
      build_update_status(source, run_time, loaded->manifest.components, loaded->trust, inputs.snapshot,
                          inputs.paths, inputs.version_deadline);
  UpdateApplyRun run;
  std::vector<const UpdateManifestComponent*> available;
  // available keeps manifest order. Each component is matched to the first status line with its
  // name, and components with no status line are never attempted.
  for (const auto& component : loaded->manifest.components) {
    for (const auto& line : pre_apply.components) {
      if (line.component != component.component) continue;
      if (line.available) {
        available.push_back(&component);
        run.targets.push_back(component.component);
      }
      break;
    }
  }
  // The no-op outcome is recorded with history state "no-op", but its returned state is
  // "succeeded".
  if (available.empty()) {
    return record_outcome(inputs, pre_apply, "no-op", "No updates are currently available for " + device + ".", {},
                          {}, {}, false, pre_apply.note, true);
  }

  const stdfs::path backup_root = update_backup_root(inputs.update_status_path, inputs.default_state_dir);
  // Unsupported components are skipped. The first install failure ends the loop and leaves the
  // rest unattempted, but the finish step still runs, so restarts left pending by earlier installs
  // are scheduled.
  for (const UpdateManifestComponent* component : available) {
    const auto family = update_component_family(component->component);
    if (!family) {
      run.unsupported.push_back(component->component);
      continue;
    }
    auto installed = apply_component(*family, *component, source, *loaded, backup_root, inputs, run);
    if (!installed) {
      run.failed_component = component->component;
      run.failure = installed.error().display();
      break;
    }
    run.applied.push_back({component->component, std::move(installed).value()});
  }
  return finish_update_apply_run(inputs, source, *loaded, pre_apply, std::move(run));
}

// The clock, fetch settings, version deadline and default state directory keep UpdateApplyInputs'
// defaults.
DResult<UpdateApplyOutcome> apply_available_updates(
    const std::string& systemctl_bin, const std::string& systemd_run_bin, const std::string& daemon_binary_path,
    const std::string& local_api_binary_path, const std::string& ble_binary_path,
    const std::string& local_discovery_helper_path, const std::string& setup_ui_root,
    const std::string& setup_ui_nginx_config_path, const std::string& systemd_unit_dir,
    const std::string& update_status_path, const std::optional<std::string>& update_manifest_source,
    const std::optional<std::string>& update_trust_public_key_path, std::chrono::seconds update_timeout,
    const std::string& setup_root, const health::RuntimeHealthSnapshot& snapshot, const std::string& device_name) {
  UpdateApplyInputs inputs;
  inputs.systemctl_bin = systemctl_bin;
  inputs.systemd_run_bin = systemd_run_bin;
  inputs.paths = {daemon_binary_path, local_api_binary_path, ble_binary_path, local_discovery_helper_path,
                  setup_ui_root,      setup_ui_nginx_config_path, systemd_unit_dir};
  inputs.update_status_path = update_status_path;
  inputs.update_manifest_source = update_manifest_source;
  inputs.update_trust_public_key_path = update_trust_public_key_path;
  inputs.update_timeout = update_timeout;
  inputs.setup_root = setup_root;
  inputs.snapshot = snapshot;
  inputs.device_name = device_name;
  return apply_available_updates(inputs);
}

}  // namespace ov::updates

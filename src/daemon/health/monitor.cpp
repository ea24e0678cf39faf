/*
 * Collects one live health snapshot and records it into the capped history file. The activation
 * context is loaded once and shared by the bootstrap and artifact collectors, so both judge the
 * staged draft by the same data; the bootstrap result also feeds the network, artifact and verdict
 * steps. Recording runs collection, then the history load with its corrupt-file fallback, then
 * append and save, and returns the snapshot it appended.
 */
#include "daemon/health/monitor.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "daemon/health/bootstrap.hpp"
#include "daemon/health/services.hpp"
#include "daemon/health/verdict.hpp"
#include "provisioner/activation_context.hpp"

namespace ov::health {

namespace stdfs = std::filesystem;

DResult<RuntimeHealthSnapshot> collect_health_snapshot(const RuntimeDaemonConfig& config,
                                                       const SystemSources& sources) {
  const auto context = provisioner::load_setup_activation_context(config.setup_root);
  // This is the only step that can fail collection, and it must precede the network, artifact and
  // verdict steps, which take its result.
  OV_ASSIGN_OR_RETURN(BootstrapRuntimeSnapshot bootstrap, collect_bootstrap_snapshot(config.state_path, context));
  auto services = collect_service_health(config);
  auto resources = collect_resource_snapshot(config.state_root, sources);
  auto network = collect_network_snapshot(config, bootstrap, sources);
  auto artifacts = collect_runtime_artifact_snapshot(config.setup_root, bootstrap, context);
  auto summary = summarize_health(bootstrap, services, resources, network, artifacts);

  RuntimeHealthSnapshot snapshot;
  snapshot.version = kHealthSnapshotVersion;
  // The clock is read after every collector has run.
  snapshot.generated_at_unix = now_unix_seconds();
  snapshot.overall = summary.overall;
  snapshot.bootstrap = std::move(bootstrap);
  snapshot.services = std::move(services);
  snapshot.resources = std::move(resources);
  snapshot.network = std::move(network);
  snapshot.runtime_artifacts = std::move(artifacts);
  snapshot.remediation_hints = std::move(summary.remediation_hints);
  return snapshot;
}

namespace {

// The history to append to: the stored one, or a fresh one after moving a file that cannot
// be loaded (unreadable, corrupt, an older layout) out of the way.
DResult<RuntimeHealthHistory> history_for_recording(const stdfs::path& path) {
  auto loaded = load_health_history(path);
  // A successful load, including the empty history for a missing file, is returned as is.
  if (loaded) return loaded;

  auto aside = fs::move_aside_as_corrupt(path, now_unix_seconds());
  // If the move fails, the original load error is returned rather than the move's.
  if (!aside) return loaded;
  log::warn("health history file could not be loaded; moved it aside and started a new history",
            {log::field("path", aside->string()), log::field("error", loaded.error().diagnostic())});
  return RuntimeHealthHistory{};
}

}  // namespace

DResult<RuntimeHealthSnapshot> record_health_snapshot(const RuntimeDaemonConfig& config,
                                                      const SystemSources& sources) {
  // Collection happens before the history file is touched, so a bootstrap failure leaves the
  // history alone.
  OV_ASSIGN_OR_RETURN(RuntimeHealthSnapshot snapshot, collect_health_snapshot(config, sources));
  const stdfs::path path = config.history_path;
  OV_ASSIGN_OR_RETURN(RuntimeHealthHistory history, history_for_recording(path));
  // Example: a configured cap of 0 becomes 1, so the history always keeps at least this snapshot.
  const auto limit = static_cast<std::size_t>(std::max<std::uint64_t>(config.max_history_entries, 1));
  // Passed by copy because the same snapshot is also the return value.
  append_snapshot(history, snapshot, limit);
  OV_TRY(save_health_history(path, history));
  return snapshot;
}

}  // namespace ov::health

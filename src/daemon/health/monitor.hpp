// The health monitor as the main loop and the one-pass mode use it.
//
// collect_health_snapshot takes one live snapshot in a fixed order (activation context,
// bootstrap, services one query at a time, resources, network, artifacts, verdict, then the
// clock) and writes nothing. It fails only when the bootstrap state file exists but cannot
// be read or parsed.
//
// record_health_snapshot collects, appends a copy to the capped history file (the cap
// 0 acts as 1) and returns the snapshot. A history file that cannot be loaded (unreadable,
// corrupt, an older layout) is moved aside to "<name>.corrupt-<unix seconds>" with a WARN
// event, and a fresh history is started with this snapshot; a failed move or a failed write
// fails the record.
//
// attempt_auto_recovery (recovery.hpp) restarts unhealthy units within their cooldown.
#pragma once

#include "daemon/core/config.hpp"
#include "daemon/core/error.hpp"
#include "daemon/health/history.hpp"
#include "daemon/health/recovery.hpp"
#include "daemon/health/snapshot.hpp"
#include "daemon/health/sources.hpp"

namespace ov::health {

DResult<RuntimeHealthSnapshot> collect_health_snapshot(const RuntimeDaemonConfig& config,
                                                       const SystemSources& sources = {});

DResult<RuntimeHealthSnapshot> record_health_snapshot(const RuntimeDaemonConfig& config,
                                                      const SystemSources& sources = {});

}  // namespace ov::health

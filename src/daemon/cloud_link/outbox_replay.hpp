// Outbox replay: sends again, in queue order, the queued reports whose back-off has passed.
//
// Each scan starts from the first entry with a fresh clock; an entry is due when it has no
// retry record or its nextAttemptUnix is at most now. A delivered entry leaves the outbox
// (saved at once) and the scan starts over; the first failure pushes that entry's next
// attempt out by the back-off, saves, and ends the pass with
// "cloud outbox replay failed; retrying in {}s: {}". Credentials are handled as for every
// signed call (exchange when missing, one refresh after 401/403).
#pragma once

#include <cstdint>

#include "daemon/cloud_link/bridge_state.hpp"
#include "daemon/core/config.hpp"
#include "daemon/core/error.hpp"

namespace ov::cloud_link {

// Returns the number of entries left. An unreadable outbox file is moved aside first
// (outbox_queue.hpp). Sets the bridge state's last_error to none when a pass ends without
// failure, and last_telemetry_accepted_unix after a replayed telemetry upload.
DResult<std::uint64_t> flush_cloud_outbox(const CloudSyncConfig& config, CloudBridgeState& state);

}  // namespace ov::cloud_link

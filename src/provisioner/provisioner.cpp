/*
 * Connects Provisioner to the real clock and to the environment, and answers checkpoint queries
 * from the checkpoints file.
 */
#include "provisioner/provisioner.hpp"

#include <thread>

#include "common/time.hpp"
#include "provisioner/checkpoints.hpp"

namespace ov::provisioner {

ProvisionerClock ProvisionerClock::system() {
  return ProvisionerClock{[] { return ov::now_unix_seconds(); },
                          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

Provisioner::Provisioner(ProvisionerPaths paths, ProvisionerClock clock)
    : paths_(std::move(paths)), config_(ProvisionerConfig::from_env()), clock_(std::move(clock)) {}

PResult<std::vector<ProvisionerCheckpointStatus>> Provisioner::checkpoint_statuses_for_draft_fingerprint(
    std::uint64_t draft_fingerprint) const {
  // The injected clock supplies the current time to the loader, and a load failure returns early
  // through the macro.
  OV_ASSIGN_OR_RETURN(CheckpointFile file,
                      load_or_reset_checkpoints(paths_.checkpoints_path(), draft_fingerprint, clock_.now_unix_seconds));
  return checkpoint_statuses(file);
}

}  // namespace ov::provisioner

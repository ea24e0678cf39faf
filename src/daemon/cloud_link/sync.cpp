#include "daemon/cloud_link/sync.hpp"

namespace ov::cloud_link {

DResult<std::optional<CloudSyncOutcome>> sync_cloud_bridge(const RuntimeDaemonConfig&,
                                                           const health::RuntimeHealthSnapshot&) {
  return std::optional<CloudSyncOutcome>{};
}

}  // namespace ov::cloud_link

#include "daemon/updates/handoff.hpp"

namespace ov::updates {

DResult<void> complete_service_update_handoff(const std::string&, const std::string&, const std::string&,
                                              const std::string&) {
  return Err(DaemonError::message("service-update handoff is not available in this build"));
}

DResult<void> complete_runtime_cleanup_handoff(const std::string&, const std::string&, const std::string&,
                                               const std::string&) {
  return Err(DaemonError::message("runtime-cleanup handoff is not available in this build"));
}

}  // namespace ov::updates

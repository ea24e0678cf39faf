// Job bodies that this build does not carry yet: each fails, so the job is reported failed.
#include "daemon/updates/apply.hpp"

namespace ov::updates {

DResult<UpdateApplyOutcome> apply_available_updates(const std::string&, const std::string&, const std::string&,
                                                    const std::string&, const std::string&, const std::string&,
                                                    const std::string&, const std::string&, const std::string&,
                                                    const std::string&, const std::optional<std::string>&,
                                                    const std::optional<std::string>&, std::chrono::seconds,
                                                    const std::string&, const health::RuntimeHealthSnapshot&,
                                                    const std::string&) {
  return Err(DaemonError::message("apply-updates is not available in this build"));
}

}  // namespace ov::updates

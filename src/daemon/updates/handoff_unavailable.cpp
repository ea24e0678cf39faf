// Stand-in for the delayed restart of the daemon's unit, which this build does not carry.
#include "daemon/updates/handoff.hpp"

namespace ov::updates {

CommandResult schedule_delayed_daemon_restart_handoff(const std::string&, const std::string&) {
  return CommandResult{false, "schedule_delayed_daemon_restart_handoff is not available in this build", false};
}

}  // namespace ov::updates

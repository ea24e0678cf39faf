/*
 * Restarts failed monitored units through systemctl and reports each one as restarted, skipped or
 * failed. attempt_auto_recovery chooses which units qualify and stamps the attempt map, while
 * restart_and_verify_service runs the three systemctl steps for one unit.
 */
#include "daemon/health/recovery.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "daemon/core/command.hpp"

namespace ov::health {

Result<void, std::string> restart_and_verify_service(const std::string& systemctl_bin, const std::string& unit) {
  // reset-failed runs before restart; if either fails, the sequence stops with that command's
  // text.
  for (const char* verb : {"reset-failed", "restart"}) {
    auto r = run_systemctl_blocking(systemctl_bin, {verb, unit});
    if (!r.success) return Err(std::move(r.text));
  }
  auto active = run_systemctl_blocking(systemctl_bin, {"is-active", unit});
  if (!active.success) return Err(std::move(active.text));
  // Surrounding whitespace, such as a trailing newline, is dropped before comparing.
  auto state = trim_unicode_white_space(active.text);
  if (state != "active") {
    return Err(unit + " reported '" + std::string(state) + "' instead of 'active' after restart");
  }
  return Ok{};
}

AutoRecoveryOutcome attempt_auto_recovery(const RuntimeDaemonConfig& config, const RuntimeHealthSnapshot& snapshot,
                                          AutoRecoveryAttempts& last_attempts) {
  AutoRecoveryOutcome outcome;
  const std::uint64_t now = snapshot.generated_at_unix;
  // A negative cooldown counts as zero, which allows a retry on every pass.
  const auto cooldown = static_cast<std::uint64_t>(std::max<std::int64_t>(config.auto_recovery_cooldown.count(), 0));
  for (const auto& service : snapshot.services) {
    if (service.ok || !service.auto_recover) continue;
    // Checked before the cooldown and before stamping, so a gateway skip records no attempt.
    if (service.unit == kGatewayUnit && snapshot.bootstrap.setup_complete != true) {
      outcome.skipped.push_back(service.unit + " skipped auto-recovery because setup is not complete");
      continue;
    }
    if (auto it = last_attempts.find(service.unit); it != last_attempts.end()) {
      // A snapshot time earlier than the stamp gives zero elapsed, which keeps the unit in
      // cooldown. With a cooldown of 300 and a stamp of 1000, a snapshot at 1200 skips and one at
      // 1300 retries.
      std::uint64_t elapsed = now > it->second ? now - it->second : 0;
      if (elapsed < cooldown) {
        outcome.skipped.push_back(service.unit + " is still within the auto-recovery cooldown window");
        continue;
      }
    }
    // Stamped before restarting, so a failed restart also starts a cooldown.
    last_attempts[service.unit] = now;
    auto restarted = restart_and_verify_service(config.systemctl_bin, service.unit);
    if (restarted) {
      outcome.restarted.push_back(service.unit);
    } else {
      outcome.failed.push_back(service.unit + " auto-recovery failed: " + restarted.error());
    }
  }
  return outcome;
}

}  // namespace ov::health

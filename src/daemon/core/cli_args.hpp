// CliArgs: what the environment and the command line gave, before any default applies.
//
// The environment is read first (21 YELT_OSTREL_* / YELT_CLOUD_* variables), then the
// arguments (32 long options and --version). A value option takes the next argument as its
// value whatever it is, the last occurrence wins, a value option given last unsets its
// setting, and there is no "name=value" form. Texts are taken unchanged; trimmed texts lose
// Unicode white space and count as unset when empty; numbers are an optional "+" and decimal
// digits that fit in 64 bits. A value that is not valid UTF-8 leaves its setting unset.
// Unknown arguments are ignored. Parsing never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ov {

// Looks up one environment variable: its raw bytes, or none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment as an EnvLookup.
std::optional<std::string> process_env(const char* name);

inline constexpr const char* kAccessKeyEnv = "YELT_CLOUD_API_PROTOTYPE_ACCESS_KEY";

struct CliArgs {
  bool once = false;
  bool service_update_handoff = false;
  std::optional<std::string> service_update_handoff_unit;
  std::optional<std::string> service_update_handoff_target;
  std::optional<std::string> service_update_handoff_backup;
  bool runtime_cleanup_handoff = false;
  std::optional<std::string> state_path;
  std::optional<std::string> history_path;
  std::optional<std::string> systemctl_bin;
  std::optional<std::string> systemd_run_bin;
  std::optional<std::string> daemon_binary_path;
  std::optional<std::string> local_api_binary_path;
  std::optional<std::string> ble_binary_path;
  std::optional<std::string> local_discovery_helper_path;
  std::optional<std::string> setup_ui_root;
  std::optional<std::string> setup_ui_nginx_config_path;
  std::optional<std::string> setup_root;
  std::optional<std::string> network_probe_target;
  std::optional<std::uint64_t> network_probe_timeout_seconds;
  std::optional<std::string> cloud_api_base_url;
  std::optional<std::string> cloud_prototype_access_key;
  std::optional<std::string> cloud_state_path;
  std::optional<std::string> cloud_outbox_path;
  std::optional<std::uint64_t> cloud_timeout_seconds;
  std::optional<std::string> update_status_path;
  std::optional<std::string> update_manifest_source;
  std::optional<std::string> update_trust_public_key_path;
  std::optional<std::uint64_t> update_timeout_seconds;
  std::optional<std::uint64_t> work_discovery_interval_seconds;
  std::optional<std::uint64_t> health_write_interval_seconds;
  std::optional<std::uint64_t> max_history_entries;
  std::optional<std::uint64_t> interval_seconds;
  // --version: print the program's version and exit.
  bool version = false;

  // Positions in the argument list (0 = program name) of every argument that was taken as
  // the value of --cloud-prototype-access-key, so start-up can wipe them from memory.
  std::vector<std::size_t> access_key_argument_indices;

  bool operator==(const CliArgs&) const = default;

  // The pure parser: `env` for the variables, `args` the whole argument list with the
  // program name first.
  static CliArgs parse_from(const EnvLookup& env, const std::vector<std::string>& args);
  // The real process: its environment and argv.
  static CliArgs parse(int argc, const char* const* argv);
};

// Overwrites, in place, every argument the parser took as the access key (so the key no
// longer shows in /proc/PID/cmdline) and removes YELT_CLOUD_API_PROTOTYPE_ACCESS_KEY from the
// environment so that no child process inherits it. Call before any other thread exists.
void scrub_access_key(const CliArgs& args, int argc, char** argv);

}  // namespace ov

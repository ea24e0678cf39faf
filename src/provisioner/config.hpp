// ProvisionerConfig: how the managed agent runtime is installed and run, read from the
// process environment each time it is built. Every variable is trimmed of Unicode white
// space; a blank or non-UTF-8 value counts as unset.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ov::provisioner {

// The variable's value trimmed, or none when unset, blank or not valid UTF-8.
std::optional<std::string> non_empty_env_var(const char* name);

struct ProvisionerConfig {
  std::string gateway_service_name;                       // YELT_OSTREL_GATEWAY_SERVICE_NAME
  std::optional<std::string> install_command;             // YELT_OSTREL_INSTALL_COMMAND
  std::optional<std::string> install_healthcheck_command; // YELT_OSTREL_INSTALL_HEALTHCHECK_COMMAND
  std::filesystem::path install_hook_path;                // YELT_OSTREL_INSTALL_HOOK_PATH
  std::filesystem::path cli_bin_path;                     // YELT_OSTREL_CLI_BIN_PATH
  std::filesystem::path gateway_service_unit_path;        // YELT_OSTREL_GATEWAY_SERVICE_UNIT_PATH
  std::string systemctl_bin;                              // YELT_OSTREL_SYSTEMCTL_BIN
  std::string discord_api_base_url;                       // YELT_OSTREL_DISCORD_API_BASE_URL

  // Never fails. The service name always ends in ".service"; the unit path defaults to
  // /etc/systemd/system/<service name>.
  static ProvisionerConfig from_env();
};

}  // namespace ov::provisioner

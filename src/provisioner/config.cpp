/*
 * Builds the provisioner's settings from environment variables, each read through
 * non_empty_env_var, so that an unset, blank or non-UTF-8 value either falls back to a built-in
 * default or stays none. The service name is settled first because the default unit path is built
 * from it.
 */
#include "provisioner/config.hpp"

#include <cstdlib>

#include "common/text.hpp"

namespace ov::provisioner {

std::optional<std::string> non_empty_env_var(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view value(raw);
  // The UTF-8 check runs before trimming, so a value with bad bytes counts as unset instead of
  // being partly kept.
  if (!is_valid_utf8(value)) return std::nullopt;
  std::string_view trimmed = trim_unicode_white_space(value);
  // A value of only white space, such as "  ", trims to empty and counts as unset.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

ProvisionerConfig ProvisionerConfig::from_env() {
  ProvisionerConfig c;
  std::string service = non_empty_env_var("YELT_OSTREL_GATEWAY_SERVICE_NAME")
                            .value_or("yelt-ostrel-gateway.service");
  constexpr std::string_view kSuffix = ".service";
  // Example: "gw" lacks the suffix and becomes "gw.service", while "gw.service" is kept as is; a
  // name shorter than the suffix fails the size test before compare runs.
  bool has_suffix = service.size() >= kSuffix.size() &&
                    service.compare(service.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
  if (!has_suffix) service += kSuffix;
  c.gateway_service_name = service;
  c.install_command = non_empty_env_var("YELT_OSTREL_INSTALL_COMMAND");
  c.install_healthcheck_command = non_empty_env_var("YELT_OSTREL_INSTALL_HEALTHCHECK_COMMAND");
  c.install_hook_path = non_empty_env_var("YELT_OSTREL_INSTALL_HOOK_PATH")
                            .value_or("/usr/local/bin/yelt-ostrel-agent-install");
  c.cli_bin_path = non_empty_env_var("YELT_OSTREL_CLI_BIN_PATH").value_or("/usr/local/bin/ostrel");
  if (auto unit = non_empty_env_var("YELT_OSTREL_GATEWAY_SERVICE_UNIT_PATH")) {
    c.gateway_service_unit_path = *unit;
  } else {
    // Uses the suffixed name, so a configured "gw" yields /etc/systemd/system/gw.service; an
    // explicitly set unit path is taken as given.
    c.gateway_service_unit_path = std::filesystem::path("/etc/systemd/system") / c.gateway_service_name;
  }
  c.systemctl_bin = non_empty_env_var("YELT_OSTREL_SYSTEMCTL_BIN").value_or("systemctl");
  c.discord_api_base_url =
      non_empty_env_var("YELT_OSTREL_DISCORD_API_BASE_URL").value_or("https://discord.com/api/v10");
  return c;
}

}  // namespace ov::provisioner

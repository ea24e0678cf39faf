// Writes a provider configuration into the agent runtime's own files under the setup
// root's runtime home: the managed block of .env (API keys and the Azure endpoint as
// variables, always the last lines of the file) and, through the model configuration
// writer, the model section and custom providers of config.yaml.
//
// .env outside the managed block is kept line for line. The file is read without following
// a link and only as a regular file, and replaced atomically (temp ".env.tmp", mode 0640)
// keeping the owner and group of the file it replaces, so the runtime's group can still
// read it. A value holding a character that would break a line for some reader fails the
// whole call before anything is written. The two files are not written as one unit: when
// config.yaml fails, the new .env stays.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "daemon/agent_config/provider_state.hpp"
#include "daemon/core/error.hpp"

namespace ov::agent_config {

inline constexpr std::string_view kProviderSyncBlockStart = "# yelt-provider-sync:start";
inline constexpr std::string_view kProviderSyncBlockEnd = "# yelt-provider-sync:end";
inline constexpr mode_t kRuntimeEnvFileMode = 0640;

DResult<void> materialize_provider_configuration(const std::filesystem::path& setup_root,
                                                 const ProviderConfigSyncState& config);

// The managed variables of a configuration, by name; an entry whose kind does not
// normalise sets none, a later entry's value wins. A value holding NUL, CR, another C0
// control but tab and line feed, U+0085, U+2028 or U+2029 fails with "Provider
// configuration for '{kind}' holds a control character that cannot be written to the
// runtime environment file".
DResult<std::map<std::string, std::string>> managed_provider_variables(const ProviderConfigSyncState& config);

// `current` .env text with its managed block replaced by one holding `variables` (removed
// when there are none).
std::string compose_runtime_env_file(std::string_view current, const std::map<std::string, std::string>& variables);

}  // namespace ov::agent_config

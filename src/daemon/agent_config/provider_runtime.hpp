// The effective provider state: the provider state saved by the last provider sync, merged
// with the providers that the agent runtime's own config.yaml and .env show right now.
//
// One call of load_effective_provider_sync_state reads the state file, asks the runtime's
// command-line program where its files are (default paths under the setup root when it
// fails, hangs or prints nothing), reads config.yaml and the names defined in .env, merges,
// refreshes the model catalogs when they are stale (3600 s) or no longer match the
// providers, saves the state file and returns it. It never writes config.yaml or .env.
// The cloud sync cycle calls it for telemetry and every gateway turn for its provider.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/agent_config/provider_catalog.hpp"
#include "daemon/agent_config/provider_kinds.hpp"
#include "daemon/agent_config/provider_state.hpp"
#include "daemon/core/error.hpp"

namespace ov::agent_config {

inline constexpr std::string_view kOstrelChatWorkdirVariable = "YELT_OSTREL_CHAT_WORKDIR";
// Fixed: it does not follow the setup-root option.
inline constexpr std::string_view kDefaultOstrelChatWorkdir = "/var/lib/yelt-ostrel/setup/runtime/ostrel/ostrel-agent";
// How long "config path" / "config env-path" may run before the process group is killed.
inline constexpr std::chrono::seconds kOstrelConfigCommandDeadline{15};

// The working directory of every run of the runtime's command-line program:
// YELT_OSTREL_CHAT_WORKDIR (read on every call), trimmed, when it names an existing
// directory; else `fallback` when that is an existing directory; else none (the child keeps
// the daemon's working directory).
std::optional<std::filesystem::path> resolve_ostrel_chat_workdir();
std::optional<std::filesystem::path> resolve_ostrel_chat_workdir(const std::filesystem::path& fallback);

struct OstrelProgramSeams {
  std::filesystem::path chat_workdir_fallback{std::string(kDefaultOstrelChatWorkdir)};
  std::chrono::seconds config_command_deadline = kOstrelConfigCommandDeadline;
};

// Runs "<cli> config <subcommand>" ("path" or "env-path") in the chat working directory
// and gives the trimmed standard output. Message errors:
//   "Failed to query Ostrel runtime config {sub} path: {I/O error}"  (cannot start)
//   "Ostrel config {sub} command failed: {standard error, trimmed}"
//   "Ostrel config {sub} command returned an empty path"
//   "Ostrel config {sub} command timed out after {n} s"  (its process group killed)
DResult<std::filesystem::path> resolve_runtime_provider_path(const std::string& ostrel_cli_path,
                                                             std::string_view subcommand);
DResult<std::filesystem::path> resolve_runtime_provider_path(const std::string& ostrel_cli_path,
                                                             std::string_view subcommand,
                                                             const OstrelProgramSeams& seams);

// Working maps of one merge, ordered by kind.
using RuntimeProviderMap = std::map<std::string, ProviderConfigEntry>;
using RuntimeCatalogMap = std::map<std::string, ProviderCatalogState>;

// Creates the kind's entry when missing; a non-blank provider id (trimmed), non-empty
// settings (whole) and a non-blank default model (as given) replace the old values.
// Secrets are never touched.
void upsert_runtime_provider_config(RuntimeProviderMap& providers, const std::string& kind,
                                    const std::optional<std::string>& provider_id, const ProviderSettings& settings,
                                    const std::optional<std::string>& default_model);

// Creates or updates the kind's catalog from what the runtime shows: its listed models
// (else the default model, on an empty catalog only), the endpoint label of the settings and
// the key state that the names defined in .env give.
void upsert_runtime_provider_catalog(RuntimeCatalogMap& catalogs, const std::string& kind,
                                     const ProviderSettings& settings, const std::set<std::string>& env_keys,
                                     std::vector<std::string> models, const std::optional<std::string>& default_model,
                                     std::uint64_t now_unix, const std::string& now_iso);

// The saved state with the runtime's view laid over it. A runtime provider replaces the
// saved one of its kind whole (secrets included); a saved provider or catalog whose endpoint
// label the runtime shows under another kind is dropped. A runtime catalog with a refresh
// time (models the runtime listed) replaces the saved models and times; one without (its
// default model at most) keeps them, and fills the model list only when that is empty.
ProviderConfigSyncState merge_runtime_provider_state(ProviderConfigSyncState saved, ProviderConfigSyncState runtime);

// The names that a .env text defines (values never read; "export X=1" defines
// "export X").
std::set<std::string> env_file_defined_names(std::string_view text);

struct EffectiveProviderSeams {
  OstrelProgramSeams program{};
  CatalogRefreshSeams refresh{};  // its clock is the clock of the whole call
};

// None when neither the saved state nor the runtime has a provider; else the effective
// state as saved. Errors: the state file unreadable (I/O) or not a state (JSON, the file left
// in place), config.yaml unreadable ("Failed to read Ostrel runtime provider catalogs from
// '{}': {}"), .env unreadable (I/O), a failed save.
DResult<std::optional<ProviderConfigSyncState>> load_effective_provider_sync_state(
    const std::filesystem::path& setup_root, const std::string& ostrel_cli_path, std::chrono::seconds timeout);
DResult<std::optional<ProviderConfigSyncState>> load_effective_provider_sync_state(
    const std::filesystem::path& setup_root, const std::string& ostrel_cli_path, std::chrono::milliseconds timeout,
    const EffectiveProviderSeams& seams);

}  // namespace ov::agent_config

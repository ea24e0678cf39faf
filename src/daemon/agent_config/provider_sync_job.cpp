/*
 * Turns a sync-provider-config job into the saved provider state. The payload is checked and
 * decoded, each entry is normalised into a fresh state, and only then are the runtime files
 * written, the catalogs refreshed and the state file saved, in that order. The clock comes from
 * the seams when they supply one. The seconds overload forwards to the milliseconds one with
 * default seams.
 */
#include "daemon/agent_config/provider_sync_job.hpp"

#include <map>
#include <optional>
#include <utility>

#include "common/text.hpp"
#include "common/time.hpp"
#include "daemon/agent_config/provider_kinds.hpp"
#include "daemon/agent_config/provider_materialize.hpp"

namespace ov::agent_config {

namespace {

// Keys and values trimmed; a pair left empty on either side dropped; of two keys that trim
// to the same text the later one wins.
std::map<std::string, std::string> trimmed_pairs(const std::map<std::string, std::string>& pairs) {
  // Keys are visited in ascending order of the untrimmed text, so {" a":"1","a":"2"} gives
  // {"a":"2"}.
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : pairs) {
    std::string_view k = trim_unicode_white_space(key);
    std::string_view v = trim_unicode_white_space(value);
    if (k.empty() || v.empty()) continue;
    out.insert_or_assign(std::string(k), std::string(v));
  }
  return out;
}

std::optional<std::string> trimmed_or_absent(std::string_view text) {
  std::string_view t = trim_unicode_white_space(text);
  // A blank value becomes absent rather than an empty string, so the field is omitted from the
  // saved JSON.
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

DResult<ProviderConfigSyncState> sync_provider_configuration(const std::filesystem::path& setup_root,
                                                             const cloud_messages::CloudRemoteJob& job,
                                                             std::chrono::seconds timeout) {
  // The seconds timeout converts to milliseconds without loss.
  return sync_provider_configuration(setup_root, job, timeout, CatalogRefreshSeams{});
}

DResult<ProviderConfigSyncState> sync_provider_configuration(const std::filesystem::path& setup_root,
                                                             const cloud_messages::CloudRemoteJob& job,
                                                             std::chrono::milliseconds timeout,
                                                             const CatalogRefreshSeams& seams) {
  // 1-2.
  if (!job.payload || job.payload->is_null()) {
    // A JSON null payload counts as missing.
    return Err(DaemonError::message("sync-provider-config job payload was missing"));
  }
  auto payload = json::from_value<ProviderConfigSyncPayload>(*job.payload);
  if (!payload) return Err(DaemonError(std::move(payload).error()));

  // 3-5. Nothing is written before every entry is accepted.
  ProviderConfigSyncState state;
  for (const auto& given : payload.value().providers) {
    // An unsupported kind returns here, and the whole partly built state is discarded.
    OV_ASSIGN_OR_RETURN(std::string kind, normalize_provider_kind(given.kind));
    ProviderConfigEntry entry;
    // Reads the canonical kind before the next line moves it away.
    entry.provider_id = runtime_provider_id_for_kind(kind);
    entry.kind = std::move(kind);
    entry.settings = trimmed_pairs(given.settings);
    entry.secrets = trimmed_pairs(given.secrets);
    // An empty default model is kept as empty text rather than dropped.
    entry.default_model = std::string(trim_unicode_white_space(given.default_model));
    state.providers.push_back(std::move(entry));
  }
  state.selected_provider = trimmed_or_absent(payload.value().selected_provider);
  state.selected_model = trimmed_or_absent(payload.value().selected_model);
  // Stamped before anything is written, so the saved state carries the time of this sync.
  state.last_applied_at_unix = seams.now_unix ? seams.now_unix() : now_unix_seconds();

  // 6-9.
  OV_TRY(materialize_provider_configuration(setup_root, state));
  // Refreshes the catalogs after the runtime files are written, using the same per-request timeout
  // and seams.
  refresh_provider_catalogs(state, timeout, seams);
  // Reached only when writing the runtime files succeeded; an earlier failure leaves the previous
  // state file untouched.
  OV_TRY(save_provider_config_sync_state(provider_config_sync_state_path(setup_root), state));
  return state;
}

}  // namespace ov::agent_config

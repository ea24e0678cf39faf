/*
 * Builds the provider state the daemon acts on. It loads the saved state, asks the runtime program
 * where its config.yaml and .env live, and turns what those files show into a second state keyed
 * by canonical kind. The two are merged, with the runtime winning per kind and displacing saved
 * entries whose endpoint it already uses under another kind. Catalogs older than an hour, missing,
 * or not matching the provider kinds trigger a refresh. The result is saved only when it differs
 * in source or was refreshed.
 */
#include "daemon/agent_config/provider_runtime.hpp"

#include <cstdlib>
#include <system_error>
#include <utility>

#include "common/json/record_file.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "daemon/agent_config/runtime_interface.hpp"
#include "daemon/cloud_messages/vocabulary.hpp"
#include "daemon/core/process.hpp"
#include "provisioner/paths.hpp"
#include "provisioner/runtime_config_yaml.hpp"

namespace ov::agent_config {

namespace {

namespace k = provider_kind;
namespace vocab = cloud_messages::vocab;
namespace stdfs = std::filesystem;

// Any error, such as a missing path or no permission, counts as not a directory, without throwing.
bool names_directory(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

std::optional<std::string> trimmed_non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim_unicode_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// An endpoint label as labels are compared: trimmed, trailing "/" removed, lower-cased.
std::string normalized_label(std::string_view label) {
  std::string_view t = trim_unicode_white_space(label);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return ascii_lowercase(t);
}

// Which names in .env make a kind's key "saved", and the state otherwise.
struct KeyNames {
  std::string_view kind;
  std::string_view first;
  std::string_view second;
  std::string_view otherwise;
};
constexpr KeyNames kKeyNames[] = {
    {k::kGoogle, "GOOGLE_API_KEY", "GEMINI_API_KEY", vocab::kApiKeyMissing},
    {k::kOpenAi, "OPENAI_API_KEY", "YELT_OPENAI_API_KEY", vocab::kApiKeyMissing},
    {k::kOpenAiCompatible, "OPENAI_API_KEY", "YELT_OPENAI_COMPATIBLE_API_KEY", vocab::kApiKeyNotRequired},
    {k::kAzureOpenAi, "AZURE_OPENAI_API_KEY", "AZURE_FOUNDRY_API_KEY", vocab::kApiKeyMissing},
    {k::kOllama, "OLLAMA_API_KEY", "YELT_OLLAMA_API_KEY", vocab::kApiKeyNotRequired},
};

std::string runtime_key_state(const std::string& kind, const ProviderSettings& settings,
                              const std::set<std::string>& env_keys) {
  for (const auto& names : kKeyNames) {
    if (names.kind != kind) continue;
    // A name counts even with an empty value, e.g. "OPENAI_API_KEY=". OPENAI_API_KEY serves both
    // open-ai and open-ai-compatible.
    if (env_keys.count(std::string(names.first)) || env_keys.count(std::string(names.second))) {
      return std::string(vocab::kApiKeySaved);
    }
    // Ollama Cloud needs a key even though local Ollama does not.
    if (kind == k::kOllama && is_ollama_cloud(settings)) return std::string(vocab::kApiKeyMissing);
    return std::string(names.otherwise);
  }
  // A kind missing from the table reports a missing key.
  return std::string(vocab::kApiKeyMissing);
}

std::set<std::string> normalized_provider_kinds(const std::vector<ProviderConfigEntry>& providers) {
  std::set<std::string> kinds;
  for (const auto& p : providers) {
    if (auto kind = normalize_gateway_provider_key(p.kind)) kinds.insert(*kind);
  }
  return kinds;
}

bool needs_refresh(const ProviderConfigSyncState& state, std::uint64_t now) {
  std::set<std::string> catalog_kinds;
  for (const auto& c : state.catalogs) catalog_kinds.insert(c.kind);
  // Provider kinds are normalised and catalog kinds compared as stored; any difference, such as a
  // provider without a catalog, forces a refresh.
  if (normalized_provider_kinds(state.providers) != catalog_kinds) return true;
  for (const auto& c : state.catalogs) {
    if (!c.models_refreshed_at_unix) return true;
    // With a zero clock only the missing-stamp and kind checks apply.
    if (now > 0) {
      const std::uint64_t stamp = *c.models_refreshed_at_unix;
      // A stamp in the future counts as age 0. Example: stamp 1000 and now 4600 gives age 3600,
      // which is stale.
      const std::uint64_t age = now > stamp ? now - stamp : 0;
      if (age >= 3600) return true;
    }
  }
  return false;
}

// What the runtime's config.yaml and .env show, or none when they show no provider.
DResult<std::optional<ProviderConfigSyncState>> runtime_view(const provisioner::RuntimeProviderCatalogSnapshot& snap,
                                                             const stdfs::path& env_path, std::uint64_t now) {
  // Returns none without reading .env when the runtime names no provider anywhere.
  if (!snap.provider && snap.providers.empty()) return std::optional<ProviderConfigSyncState>{};

  auto env_text = json::read_utf8_file_if_present(env_path);
  if (!env_text) return Err(DaemonError(std::move(env_text).error()));
  const std::set<std::string> env_keys =
      env_text.value() ? env_file_defined_names(*env_text.value()) : std::set<std::string>{};
  const std::string now_iso = utc_iso_from_unix_seconds(now);

  const std::optional<std::string> model_kind =
      snap.provider ? normalize_runtime_provider_key(*snap.provider, snap.base_url) : std::nullopt;
  const std::optional<std::string> model_default = trimmed_non_blank(snap.default_model);
  const std::optional<std::string> model_base = trimmed_non_blank(snap.base_url);

  RuntimeProviderMap providers;
  RuntimeCatalogMap catalogs;
  for (const auto& entry : snap.providers) {
    std::optional<std::string> kind = normalize_runtime_provider_key(entry.name.value_or(""), entry.api);
    if (!kind) kind = normalize_runtime_provider_key(entry.id, entry.api);
    // A single listed entry whose names say nothing takes the model section's kind.
    if (!kind && snap.providers.size() == 1) kind = model_kind;
    if (!kind) kind = infer_provider_kind_from_endpoint(entry.api);
    if (!kind) continue;

    const std::optional<std::string> entry_default = trimmed_non_blank(entry.default_model);
    std::optional<std::string> provider_id = trimmed_non_blank(entry.id);
    if (!provider_id) provider_id = trimmed_non_blank(entry.name);
    const std::optional<std::string> fallback_default = entry_default ? entry_default : model_default;
    // The entry of the model section's kind prefers the model section's base address. The default
    // model also serves as the Azure deployment.
    const ProviderSettings settings =
        build_runtime_provider_settings(*kind, kind == model_kind, snap.provider, model_base,
                                        trimmed_non_blank(entry.api), fallback_default);
    upsert_runtime_provider_config(providers, *kind, provider_id, settings, fallback_default);

    std::vector<std::string> models;
    std::set<std::string> seen;
    // Trimmed, blanks and repeats dropped, first order kept.
    for (const auto& m : entry.models) {
      std::string name(trim_unicode_white_space(m));
      if (name.empty() || !seen.insert(name).second) continue;
      models.push_back(std::move(name));
    }
    upsert_runtime_provider_catalog(catalogs, *kind, settings, env_keys, std::move(models), model_default, now,
                                    now_iso);
  }

  // The model section last, so that its non-empty values win.
  if (model_kind) {
    // The model section's own address is passed as both candidates, so only it counts here.
    const ProviderSettings settings =
        build_runtime_provider_settings(*model_kind, true, snap.provider, model_base, model_base, model_default);
    upsert_runtime_provider_config(providers, *model_kind, trimmed_non_blank(snap.provider), settings, model_default);
    upsert_runtime_provider_catalog(catalogs, *model_kind, settings, env_keys, {}, model_default, now, now_iso);
  }
  // Empty only when no entry resolved to a kind and the model section named none.
  if (providers.empty()) return std::optional<ProviderConfigSyncState>{};

  ProviderConfigSyncState view;
  for (auto& [kind, entry] : providers) view.providers.push_back(std::move(entry));
  for (auto& [kind, catalog] : catalogs) view.catalogs.push_back(std::move(catalog));
  // The selection is the canonical kind, not the runtime's provider name.
  view.selected_provider = model_kind;
  view.selected_model = model_default;
  return std::optional<ProviderConfigSyncState>(std::move(view));
}

}  // namespace

ProviderConfigSyncState merge_runtime_provider_state(ProviderConfigSyncState saved, ProviderConfigSyncState runtime) {
  ProviderConfigSyncState out;

  std::map<std::string, std::string> runtime_labels;
  for (const auto& entry : runtime.providers) {
    // Entries with an empty label never displace anything.
    std::string label = normalized_label(provider_endpoint_label(entry));
    if (!label.empty()) runtime_labels[label] = entry.kind;
  }
  auto taken_by_other_kind = [](const std::map<std::string, std::string>& labels, const std::string& label,
                                const std::string& kind) {
    if (label.empty()) return false;
    auto it = labels.find(label);
    return it != labels.end() && it->second != kind;
  };
  std::map<std::string, ProviderConfigEntry> providers;
  for (auto& entry : saved.providers) {
    if (taken_by_other_kind(runtime_labels, normalized_label(provider_endpoint_label(entry)), entry.kind)) continue;
    providers[entry.kind] = std::move(entry);
  }
  // A runtime entry replaces the saved entry of its kind whole, settings and secrets included. The
  // map yields the result sorted by kind.
  for (auto& entry : runtime.providers) providers[entry.kind] = std::move(entry);
  for (auto& [kind, entry] : providers) out.providers.push_back(std::move(entry));

  std::map<std::string, std::string> catalog_labels;
  for (const auto& catalog : runtime.catalogs) {
    std::string label = normalized_label(catalog.endpoint_label);
    if (!label.empty()) catalog_labels[label] = catalog.kind;
  }
  std::map<std::string, ProviderCatalogState> catalogs;
  for (auto& catalog : saved.catalogs) {
    if (taken_by_other_kind(catalog_labels, normalized_label(catalog.endpoint_label), catalog.kind)) continue;
    catalogs[catalog.kind] = std::move(catalog);
  }
  for (auto& catalog : runtime.catalogs) {
    auto it = catalogs.find(catalog.kind);
    if (it == catalogs.end()) {
      catalogs.emplace(catalog.kind, std::move(catalog));
      continue;
    }
    ProviderCatalogState& kept = it->second;
    if (!catalog.endpoint_label.empty()) kept.endpoint_label = catalog.endpoint_label;
    // The key state always comes from the runtime, which read .env just now.
    kept.api_key_state = catalog.api_key_state;
    // Only models that the runtime listed carry a refresh time. Its default model alone
    // leaves the saved models and their times as they are (filling an empty list only), or
    // the catalog would look stale on every call and be fetched again each time.
    if (!catalog.models.empty() && catalog.models_refreshed_at_unix) {
      kept.models = std::move(catalog.models);
      kept.models_refreshed_at_iso = catalog.models_refreshed_at_iso;
      kept.models_refreshed_at_unix = catalog.models_refreshed_at_unix;
    } else if (kept.models.empty()) {
      kept.models = std::move(catalog.models);
    }
  }
  for (auto& [kind, catalog] : catalogs) out.catalogs.push_back(std::move(catalog));

  // The runtime's selection wins; the applied time is only ever the saved one.
  out.selected_provider = runtime.selected_provider ? runtime.selected_provider : saved.selected_provider;
  out.selected_model = runtime.selected_model ? runtime.selected_model : saved.selected_model;
  out.last_applied_at_unix = saved.last_applied_at_unix;
  return out;
}

std::optional<stdfs::path> resolve_ostrel_chat_workdir() {
  return resolve_ostrel_chat_workdir(stdfs::path(std::string(kDefaultOstrelChatWorkdir)));
}

std::optional<stdfs::path> resolve_ostrel_chat_workdir(const stdfs::path& fallback) {
  // The variable must name an existing directory after trimming, otherwise the fallback is tried.
  if (const char* raw = std::getenv(std::string(kOstrelChatWorkdirVariable).c_str())) {
    std::string_view value = trim_unicode_white_space(raw);
    if (!value.empty() && names_directory(stdfs::path(std::string(value)))) return stdfs::path(std::string(value));
  }
  if (!fallback.empty() && names_directory(fallback)) return fallback;
  return std::nullopt;
}

DResult<stdfs::path> resolve_runtime_provider_path(const std::string& ostrel_cli_path, std::string_view subcommand) {
  return resolve_runtime_provider_path(ostrel_cli_path, subcommand, OstrelProgramSeams{});
}

DResult<stdfs::path> resolve_runtime_provider_path(const std::string& ostrel_cli_path, std::string_view subcommand,
                                                   const OstrelProgramSeams& seams) {
  const std::string sub(subcommand);
  ProcessRequest request;
  request.program = ostrel_cli_path;
  request.args = ostrel::config_path_args(subcommand);
  // Without a resolvable directory the process runs in the inherited working directory.
  if (auto dir = resolve_ostrel_chat_workdir(seams.chat_workdir_fallback)) request.working_dir = dir->string();
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(seams.config_command_deadline);
  auto ran = run_process(request);
  if (!ran) {
    return Err(
        DaemonError::message("Failed to query Ostrel runtime config " + sub + " path: " + ran.error().display()));
  }
  const ProcessOutput& out = ran.value();
  if (out.timed_out) {
    return Err(DaemonError::message("Ostrel config " + sub + " command timed out after " +
                                    std::to_string(seams.config_command_deadline.count()) + " s"));
  }
  // A failing exit reports the program's trimmed stderr, decoded lossily.
  if (!out.status.success()) {
    return Err(DaemonError::message("Ostrel config " + sub + " command failed: " +
                                    std::string(trim_unicode_white_space(decode_utf8_lossy(out.stderr_bytes)))));
  }
  // Stdout is trimmed and taken whole as the path; an empty answer is an error.
  std::string path(trim_unicode_white_space(decode_utf8_lossy(out.stdout_bytes)));
  if (path.empty()) return Err(DaemonError::message("Ostrel config " + sub + " command returned an empty path"));
  return stdfs::path(path);
}

void upsert_runtime_provider_config(RuntimeProviderMap& providers, const std::string& kind,
                                    const std::optional<std::string>& provider_id, const ProviderSettings& settings,
                                    const std::optional<std::string>& default_model) {
  // Keyed by kind: a second call for the same kind updates the existing entry.
  auto [it, created] = providers.try_emplace(kind);
  ProviderConfigEntry& entry = it->second;
  if (created) entry.kind = kind;
  // A blank id, empty settings or blank default leaves the stored value. Non-empty settings
  // replace the map whole rather than merging keys.
  if (auto id = trimmed_non_blank(provider_id)) entry.provider_id = *id;
  if (!settings.empty()) entry.settings = settings;
  if (default_model && !trim_unicode_white_space(*default_model).empty()) entry.default_model = *default_model;
}

void upsert_runtime_provider_catalog(RuntimeCatalogMap& catalogs, const std::string& kind,
                                     const ProviderSettings& settings, const std::set<std::string>& env_keys,
                                     std::vector<std::string> models, const std::optional<std::string>& default_model,
                                     std::uint64_t now_unix, const std::string& now_iso) {
  // Decided before the default model is added, so a list made only of the default never gets a
  // refresh time and stays due for refresh.
  const bool listed = !models.empty();
  if (!listed) {
    if (auto d = trimmed_non_blank(default_model)) models.push_back(*d);
  }
  // A throwaway entry so the label follows provider_endpoint_label's rules, including Azure's
  // "endpoint" and the kinds' default addresses.
  ProviderConfigEntry probe;
  probe.kind = kind;
  probe.settings = settings;
  probe.default_model = default_model.value_or("");
  const std::string label = provider_endpoint_label(probe);
  const std::string key_state = runtime_key_state(kind, settings, env_keys);

  auto it = catalogs.find(kind);
  if (it != catalogs.end()) {
    ProviderCatalogState& c = it->second;
    if (!label.empty()) c.endpoint_label = label;
    c.api_key_state = key_state;
    // Listed models replace old ones with a new time. A default-only list merely fills an empty
    // catalog.
    if (listed) {
      c.models = std::move(models);
      c.models_refreshed_at_iso = now_iso;
      c.models_refreshed_at_unix = now_unix;
    } else if (c.models.empty()) {
      c.models = std::move(models);
    }
    return;
  }
  ProviderCatalogState c;
  c.kind = kind;
  c.endpoint_label = label;
  c.api_key_state = key_state;
  c.models = std::move(models);
  if (listed) {
    c.models_refreshed_at_unix = now_unix;
    c.models_refreshed_at_iso = now_iso;
  }
  catalogs.emplace(kind, std::move(c));
}

std::set<std::string> env_file_defined_names(std::string_view text) {
  std::set<std::string> names;
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    // CRLF endings are accepted; lines are trimmed, and comments, blanks and lines without "=" are
    // skipped. Example: "  KEY = v" yields "KEY".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = trim_unicode_white_space(line.substr(0, eq));
    if (!name.empty()) names.emplace(name);
  }
  return names;
}

DResult<std::optional<ProviderConfigSyncState>> load_effective_provider_sync_state(const stdfs::path& setup_root,
                                                                                   const std::string& ostrel_cli_path,
                                                                                   std::chrono::seconds timeout) {
  // The seconds timeout converts to milliseconds implicitly.
  return load_effective_provider_sync_state(setup_root, ostrel_cli_path, timeout, EffectiveProviderSeams{});
}

DResult<std::optional<ProviderConfigSyncState>> load_effective_provider_sync_state(
    const stdfs::path& setup_root, const std::string& ostrel_cli_path, std::chrono::milliseconds timeout,
    const EffectiveProviderSeams& seams) {
  using Out = std::optional<ProviderConfigSyncState>;
  // 1. The saved state; a corrupt file is an error and stays where it is.
  const stdfs::path state_path = provider_config_sync_state_path(setup_root);
  auto loaded = json::load_record_file<ProviderConfigSyncState, DaemonError>(state_path);
  if (!loaded) return Err(std::move(loaded).error());
  std::optional<ProviderConfigSyncState> saved = std::move(loaded).value();

  // 2. Where the runtime keeps its files; the layout's defaults when the program cannot say.
  const provisioner::ProvisionerPaths paths(setup_root / "phase3");
  // A failed path query is not an error: the layout's default location is used instead.
  auto config_path = resolve_runtime_provider_path(ostrel_cli_path, ostrel::kConfigPathSubcommand, seams.program);
  const stdfs::path config_yaml = config_path ? config_path.value() : paths.runtime_config_yaml_path();
  auto env_path = resolve_runtime_provider_path(ostrel_cli_path, ostrel::kConfigEnvPathSubcommand, seams.program);
  const stdfs::path env_file = env_path ? env_path.value() : paths.runtime_env_path();

  // 3.
  auto snapshot = provisioner::read_runtime_provider_catalog_snapshot(config_yaml);
  if (!snapshot) {
    return Err(DaemonError::message("Failed to read Ostrel runtime provider catalogs from '" + config_yaml.string() +
                                    "': " + snapshot.error().display()));
  }

  // 4-7. What the runtime shows.
  const std::uint64_t now = seams.refresh.now_unix ? seams.refresh.now_unix() : now_unix_seconds();
  // An unreadable .env fails the whole load here.
  OV_ASSIGN_OR_RETURN(std::optional<ProviderConfigSyncState> runtime, runtime_view(snapshot.value(), env_file, now));
  const bool runtime_contributes = runtime.has_value();

  // 8. The candidate.
  if (!runtime && !saved) return Out{};
  ProviderConfigSyncState candidate = !runtime ? *saved
                                      : !saved ? std::move(*runtime)
                                               : merge_runtime_provider_state(*saved, std::move(*runtime));
  // A state built only from the runtime has never been applied by the daemon.
  if (!saved && runtime_contributes) candidate.last_applied_at_unix.reset();

  // 9. Finish.
  if (candidate.providers.empty()) {
    if (!candidate.catalogs.empty()) {
      candidate.catalogs.clear();
      OV_TRY(save_provider_config_sync_state(state_path, candidate));
    }
    return Out{};
  }
  const bool refresh = needs_refresh(candidate, now);
  // Nothing changed: the saved state is returned as it was, without a write.
  if (!refresh && !runtime_contributes) return Out(std::move(*saved));
  // The refresh never fails; failed providers keep their old catalogs inside the candidate before
  // it is saved.
  if (refresh) refresh_provider_catalogs(candidate, timeout, seams.refresh);
  OV_TRY(save_provider_config_sync_state(state_path, candidate));
  return Out(std::move(candidate));
}

}  // namespace ov::agent_config

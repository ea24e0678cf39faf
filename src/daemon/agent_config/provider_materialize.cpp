/*
 * Turns a provider configuration into the runtime's two files. managed_provider_variables derives
 * API keys and the Azure endpoint from every recognised entry and rejects any value that cannot be
 * written on one line, before anything is touched. compose_runtime_env_file rewrites the current
 * .env, dropping every old managed block and appending a new one last.
 * materialize_provider_configuration reads .env without following links, writes it atomically with
 * the old owner, and only then writes config.yaml's custom providers and model selection.
 */
#include "daemon/agent_config/provider_materialize.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "daemon/agent_config/provider_kinds.hpp"
#include "provisioner/paths.hpp"
#include "provisioner/runtime_config_yaml.hpp"

namespace ov::agent_config {

namespace {

namespace k = provider_kind;

// An absent key and a blank value both yield an empty string.
std::string trimmed_value(const ProviderSettings& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : std::string(trim_unicode_white_space(it->second));
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Characters that some reader of an environment file takes as a line break or worse.
bool breaks_env_line(std::string_view value) {
  // Tab and line feed are allowed because escape_env_value writes a line feed as "\n"; CR (0x0D)
  // and the other C0 bytes fail.
  for (unsigned char c : value) {
    if (c < 0x20 && c != '\t' && c != '\n') return true;
  }
  // UTF-8 encodings of U+0085, U+2028 and U+2029, searched as byte sequences.
  for (std::string_view separator : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    if (value.find(separator) != std::string_view::npos) return true;
  }
  return false;
}

std::string escape_env_value(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// The runtime's custom provider of an entry; google and Azure have none.
std::optional<provisioner::RuntimeCustomProviderConfig> custom_provider(const ProviderConfigEntry& entry,
                                                                        std::string_view kind) {
  provisioner::RuntimeCustomProviderConfig c;
  const std::string base = trimmed_value(entry.settings, "base_url");
  const bool has_key = !trimmed_value(entry.secrets, "api_key").empty();
  // Local Ollama gets no key variable; only Ollama Cloud reads YELT_OLLAMA_API_KEY.
  if (kind == k::kOllama) {
    c.name = "yelt-ollama";
    c.base_url = base.empty() ? std::string(kOllamaDefaultBaseUrl) : base;
    if (is_ollama_cloud(entry.settings)) c.key_env = "YELT_OLLAMA_API_KEY";
  } else if (kind == k::kOpenAi) {
    c.name = "yelt-openai";
    c.base_url = base.empty() ? std::string(kOpenAiDefaultBaseUrl) : base;
    c.key_env = "YELT_OPENAI_API_KEY";
  } else if (kind == k::kOpenAiCompatible) {
    c.name = "yelt-openai-compatible";
    // May stay empty when no address is configured: this kind has no default.
    c.base_url = base;
    // Names a key variable only when a key is saved, matching managed_provider_variables, which
    // writes the variable only in that case.
    if (has_key) c.key_env = "YELT_OPENAI_COMPATIBLE_API_KEY";
  } else {
    // Also reached by any kind that is not one of the three above; callers pass normalised kinds
    // only.
    return std::nullopt;
  }
  c.base_url = without_trailing_slashes(std::move(c.base_url));
  c.default_model = non_empty(std::string(trim_unicode_white_space(entry.default_model)));
  c.api_mode = "chat_completions";
  return c;
}

provisioner::RuntimeModelSelection model_selection(const ProviderConfigSyncState& config) {
  // The selection counts only when it normalises. The chosen entry is the first whose kind
  // normalises to the same value.
  const std::optional<std::string> selected =
      config.selected_provider ? normalize_gateway_provider_key(*config.selected_provider) : std::nullopt;
  const ProviderConfigEntry* chosen = nullptr;
  if (selected) {
    for (const auto& entry : config.providers) {
      if (normalize_gateway_provider_key(entry.kind) == selected) {
        chosen = &entry;
        break;
      }
    }
  }
  const ProviderConfigEntry* first = config.providers.empty() ? nullptr : &config.providers.front();
  // Fallback chain: the chosen entry, else the first entry, else the selected kind itself, else
  // open-ai. Example: selected "Google" with entries [open-ai, google] picks google, giving the
  // runtime provider "gemini".
  std::string kind = chosen ? chosen->kind : first ? first->kind : selected ? *selected : std::string(k::kOpenAi);

  provisioner::RuntimeModelSelection selection;
  selection.provider = runtime_provider_id_for_kind(kind);
  // The selected model is used as given. Entry defaults are trimmed, and when nothing is found the
  // default model stays unset.
  if (config.selected_model) {
    selection.default_model = config.selected_model;
  } else if (chosen && !trim_unicode_white_space(chosen->default_model).empty()) {
    selection.default_model = std::string(trim_unicode_white_space(chosen->default_model));
  } else if (first && !trim_unicode_white_space(first->default_model).empty()) {
    selection.default_model = std::string(trim_unicode_white_space(first->default_model));
  }
  return selection;
}

}  // namespace

DResult<std::map<std::string, std::string>> managed_provider_variables(const ProviderConfigSyncState& config) {
  std::map<std::string, std::string> vars;
  // Entries run in order, so a later entry of the same kind overwrites an earlier one's variable.
  for (const auto& entry : config.providers) {
    const std::optional<std::string> kind = normalize_gateway_provider_key(entry.kind);
    if (!kind) continue;
    std::vector<std::pair<std::string_view, std::string>> set;
    const std::string key = trimmed_value(entry.secrets, "api_key");
    if (!key.empty()) {
      if (*kind == k::kOllama && is_ollama_cloud(entry.settings)) set.emplace_back("YELT_OLLAMA_API_KEY", key);
      // Google's key goes under both names the runtime may read.
      if (*kind == k::kGoogle) {
        set.emplace_back("GOOGLE_API_KEY", key);
        set.emplace_back("GEMINI_API_KEY", key);
      }
      if (*kind == k::kOpenAi) set.emplace_back("YELT_OPENAI_API_KEY", key);
      if (*kind == k::kOpenAiCompatible) set.emplace_back("YELT_OPENAI_COMPATIBLE_API_KEY", key);
      if (*kind == k::kAzureOpenAi) set.emplace_back("AZURE_FOUNDRY_API_KEY", key);
    }
    // The Azure endpoint is written even when no key is saved.
    if (*kind == k::kAzureOpenAi) {
      std::string endpoint = trimmed_value(entry.settings, "endpoint");
      if (!endpoint.empty()) set.emplace_back("AZURE_FOUNDRY_BASE_URL", std::move(endpoint));
    }
    for (auto& [name, value] : set) {
      // Fails on the first bad value, naming the canonical kind. Nothing has been written yet,
      // because the caller checks this before touching files.
      if (breaks_env_line(value)) {
        return Err(DaemonError::message("Provider configuration for '" + *kind +
                                        "' holds a control character that cannot be written to the runtime "
                                        "environment file"));
      }
      vars[std::string(name)] = std::move(value);
    }
  }
  return vars;
}

std::string compose_runtime_env_file(std::string_view current, const std::map<std::string, std::string>& variables) {
  std::string kept;
  bool inside = false;
  std::string_view rest = current;
  // Splits on LF only. CR is stripped only from lines that ended in LF, so the text's last line
  // keeps a trailing CR.
  while (!rest.empty()) {
    auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (lf == std::string_view::npos) {
      rest = {};
    } else {
      rest.remove_prefix(lf + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    std::string_view marker = trim_unicode_white_space(line);
    // Markers are recognised after trimming. Every block is dropped, and a start without an end
    // drops everything after it.
    if (marker == kProviderSyncBlockStart) {
      inside = true;
      continue;
    }
    if (marker == kProviderSyncBlockEnd) {
      inside = false;
      continue;
    }
    if (inside) continue;
    kept.append(line);
    kept += '\n';
  }
  while (!kept.empty() && kept.back() == '\n') kept.pop_back();

  // No variables removes the block. Text that is empty apart from a block becomes an empty file.
  if (variables.empty()) return kept.empty() ? std::string() : kept + "\n";
  std::string out = kept.empty() ? std::string() : kept + "\n";
  out.append(kProviderSyncBlockStart);
  out += '\n';
  // The map iterates by name, so the block is sorted and stable across runs. Example:
  // "A=1\r\n<start>\nX=\"old\"\n<end>\n\n" with {K: v} gives "A=1\n<start>\nK=\"v\"\n<end>\n".
  for (const auto& [name, value] : variables) {
    out += name;
    out += "=\"";
    out += escape_env_value(value);
    out += "\"\n";
  }
  out.append(kProviderSyncBlockEnd);
  out += '\n';
  return out;
}

DResult<void> materialize_provider_configuration(const std::filesystem::path& setup_root,
                                                 const ProviderConfigSyncState& config) {
  // Every value is checked before anything is created or written.
  auto managed = managed_provider_variables(config);
  if (!managed) return Err(std::move(managed).error());
  const std::map<std::string, std::string>& variables = managed.value();

  // The runtime's files live under the setup root's "phase3" layout.
  const provisioner::ProvisionerPaths paths(setup_root / "phase3");
  if (auto made = fs::create_dir_all(paths.runtime_ostrel_home_dir()); !made) {
    return Err(DaemonError(std::move(made).error()));
  }
  const std::filesystem::path env_path = paths.runtime_env_path();
  if (auto made = fs::create_dir_all(env_path.parent_path()); !made) return Err(DaemonError(std::move(made).error()));

  // No file means empty text and no owner to keep. A link or a non-regular file is reported as an
  // error by the read.
  auto current = fs::read_file_no_follow_if_exists(env_path);
  if (!current) return Err(DaemonError(std::move(current).error()));
  std::string current_text;
  std::optional<fs::FileOwner> owner;
  if (current.value()) {
    // Rejected before any write, so a non-UTF-8 .env is never replaced.
    if (!is_valid_utf8(current.value()->bytes)) {
      return Err(DaemonError(IoError::other("stream did not contain valid UTF-8")));
    }
    current_text = std::move(current.value()->bytes);
    owner = current.value()->owner;
  }

  const std::string content = compose_runtime_env_file(current_text, variables);
  // Written through a temp file with mode 0640, keeping the previous owner and group when there
  // was a file.
  if (auto written = fs::write_file_atomic(env_path, content, kRuntimeEnvFileMode, "tmp", owner); !written) {
    return Err(DaemonError(std::move(written).error()));
  }

  // Google and Azure entries, and entries whose kind does not normalise, add no custom provider.
  std::vector<provisioner::RuntimeCustomProviderConfig> customs;
  for (const auto& entry : config.providers) {
    const std::optional<std::string> kind = normalize_gateway_provider_key(entry.kind);
    if (!kind) continue;
    if (auto c = custom_provider(entry, *kind)) customs.push_back(std::move(*c));
  }
  // Runs only after .env has been replaced; a failure here leaves that new .env in place.
  auto yaml = provisioner::write_runtime_model_configuration(paths.runtime_config_yaml_path(), model_selection(config),
                                                             customs);
  if (!yaml) {
    return Err(DaemonError::message("Failed to update runtime model configuration: " + yaml.error().display()));
  }
  return Ok();
}

}  // namespace ov::agent_config

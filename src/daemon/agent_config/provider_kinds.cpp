/*
 * Maps three vocabularies of provider names onto five canonical kinds through fixed tables. Cloud
 * names must match a table entry exactly after trimming and ASCII lower-casing. Runtime names go
 * through a cascade: the "custom" rules, the runtime table, "custom:" fragments, the cloud table,
 * and finally a guess from the base address. The per-kind facts (runtime id, which setting holds
 * the address, default base) are found by first normalising the kind through the cloud table, so
 * an unrecognised kind gets the open-ai facts. The remaining functions derive settings and key
 * state from one entry without I/O.
 */
#include "daemon/agent_config/provider_kinds.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "common/text.hpp"
#include "daemon/cloud_messages/vocabulary.hpp"

namespace ov::agent_config {

namespace {

namespace k = provider_kind;
using Pair = std::pair<std::string_view, std::string_view>;

// The cloud's accepted names, compared after trimming and lower-casing.
constexpr std::array<Pair, 13> kGatewayNames{{
    {"ollama", k::kOllama},
    {"ollama cloud", k::kOllama},
    {"openai", k::kOpenAi},
    {"open-ai", k::kOpenAi},
    {"custom", k::kOpenAiCompatible},
    {"openai-compatible", k::kOpenAiCompatible},
    {"open-ai-compatible", k::kOpenAiCompatible},
    {"custom openai-compatible", k::kOpenAiCompatible},
    {"custom openai compatible", k::kOpenAiCompatible},
    {"google", k::kGoogle},
    {"azure openai", k::kAzureOpenAi},
    {"azure open ai", k::kAzureOpenAi},
    {"azure-open-ai", k::kAzureOpenAi},
}};

// Runtime names matched whole (after the empty and "custom" rules).
constexpr std::array<Pair, 5> kRuntimeNames{{
    {"openai", k::kOpenAi},
    {"gemini", k::kGoogle},
    {"ollama-launch", k::kOllama},
    {"ollama-cloud", k::kOllama},
    {"azure-foundry", k::kAzureOpenAi},
}};

// "custom:<rest>" names: the first fragment that <rest> contains decides.
constexpr std::array<Pair, 5> kCustomFragments{{
    {"ollama", k::kOllama},
    {"openai-compatible", k::kOpenAiCompatible},
    {"open-ai-compatible", k::kOpenAiCompatible},
    {"openai", k::kOpenAi},
    {"open-ai", k::kOpenAi},
}};

constexpr std::string_view kGoogleApisDomain = "googleapis.com";
constexpr std::string_view kOpenAiHost = "api.openai.com";

// One row per canonical kind; facts_for returns a reference into kKinds, so rows must stay static.
struct KindFacts {
  std::string_view kind;
  std::string_view runtime_id;
  std::string_view label_setting;  // the setting that holds the address
  std::string_view default_base;   // empty: none
};

// The order matters only for the fallback below: index 1 must stay the open-ai row.
constexpr std::array<KindFacts, 5> kKinds{{
    {k::kOllama, "custom:yelt-ollama", "base_url", kOllamaDefaultBaseUrl},
    {k::kOpenAi, "custom:yelt-openai", "base_url", kOpenAiDefaultBaseUrl},
    {k::kOpenAiCompatible, "custom:yelt-openai-compatible", "base_url", ""},
    {k::kGoogle, "gemini", "base_url", kGoogleDefaultBaseUrl},
    {k::kAzureOpenAi, "azure-foundry", "endpoint", ""},
}};

// The facts of a kind through the gateway vocabulary; anything not accepted is open-ai.
const KindFacts& facts_for(std::string_view kind) {
  // Canonical kinds are themselves cloud names ("open-ai", "azure-open-ai"...), so they
  // round-trip; a runtime name such as "gemini" is not one and gets the open-ai facts.
  auto canonical = normalize_gateway_provider_key(kind);
  std::string_view wanted = canonical ? std::string_view(*canonical) : k::kOpenAi;
  for (const auto& f : kKinds) {
    if (f.kind == wanted) return f;
  }
  return kKinds[1];
}

// Linear scan with exact byte comparison, first match wins; callers must lower-case the key first.
template <std::size_t N>
std::optional<std::string> lookup(const std::array<Pair, N>& table, std::string_view key) {
  for (const auto& [name, kind] : table) {
    if (name == key) return std::string(kind);
  }
  return std::nullopt;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool iequals(std::string_view a, std::string_view b) { return ascii_lowercase(a) == ascii_lowercase(b); }

std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::string> trimmed_non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim_unicode_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

// Only bytes A–Z change, so UTF-8 multi-byte sequences pass through untouched.
std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Inner spacing must match exactly: "  Azure Open AI " becomes "azure open ai" and maps to
// azure-open-ai, but "azure  open ai" with two spaces maps to nothing.
std::optional<std::string> normalize_gateway_provider_key(std::string_view name) {
  std::string_view trimmed = trim_unicode_white_space(name);
  if (trimmed.empty()) return std::nullopt;
  return lookup(kGatewayNames, ascii_lowercase(trimmed));
}

DResult<std::string> normalize_provider_kind(std::string_view name) {
  if (auto kind = normalize_gateway_provider_key(name)) return *kind;
  // The message quotes the trimmed name with its case kept.
  return Err(DaemonError::message("Unsupported provider kind '" + std::string(trim_unicode_white_space(name)) + "'."));
}

std::optional<std::string> normalize_runtime_provider_key(std::string_view name,
                                                          const std::optional<std::string>& base_url) {
  std::string_view trimmed = trim_unicode_white_space(name);
  if (trimmed.empty()) return infer_provider_kind_from_endpoint(base_url);
  const std::string lower = ascii_lowercase(trimmed);
  // A bare "custom" never answers none: the address decides, otherwise open-ai-compatible.
  if (lower == "custom") {
    return infer_provider_kind_from_endpoint(base_url).value_or(std::string(k::kOpenAiCompatible));
  }
  if (auto kind = lookup(kRuntimeNames, lower)) return kind;
  constexpr std::string_view kCustomPrefix = "custom:";
  if (lower.starts_with(kCustomPrefix)) {
    std::string_view rest = lower;
    while (rest.starts_with(kCustomPrefix)) rest.remove_prefix(kCustomPrefix.size());
    // "openai-compatible" is listed before "openai" because it contains it:
    // "yelt-openai-compatible" would otherwise resolve to open-ai.
    for (const auto& [fragment, kind] : kCustomFragments) {
      if (contains(rest, fragment)) return std::string(kind);
    }
    return infer_provider_kind_from_endpoint(base_url);
  }
  // Names such as "Azure OpenAI" that only the cloud table knows; this call lower-cases again
  // itself.
  if (auto kind = normalize_gateway_provider_key(trimmed)) return kind;
  return infer_provider_kind_from_endpoint(base_url);
}

std::optional<std::string> infer_provider_kind_from_endpoint(const std::optional<std::string>& base_url) {
  auto trimmed = trimmed_non_blank(base_url);
  if (!trimmed) return std::nullopt;
  const std::string a = ascii_lowercase(*trimmed);
  if (contains(a, "ollama") || contains(a, "11434")) return std::string(k::kOllama);
  if (contains(a, kGoogleApisDomain)) return std::string(k::kGoogle);
  if (contains(a, "azure") && contains(a, "openai")) return std::string(k::kAzureOpenAi);
  if (contains(a, kOpenAiHost)) return std::string(k::kOpenAi);
  return std::string(k::kOpenAiCompatible);
}

std::string runtime_provider_id_for_kind(std::string_view kind) { return std::string(facts_for(kind).runtime_id); }

std::string provider_endpoint_label(const ProviderConfigEntry& entry) {
  // An unrecognised kind reads "base_url" and falls back to the open-ai default address.
  const KindFacts& f = facts_for(entry.kind);
  auto it = entry.settings.find(std::string(f.label_setting));
  if (it != entry.settings.end()) {
    std::string_view value = trim_unicode_white_space(it->second);
    if (!value.empty()) return std::string(value);
  }
  return std::string(f.default_base);
}

ProviderSettings build_runtime_provider_settings(std::string_view kind, bool model_level_first,
                                                 const std::optional<std::string>& provider_name,
                                                 const std::optional<std::string>& model_base_url,
                                                 const std::optional<std::string>& provider_base_url,
                                                 const std::optional<std::string>& deployment) {
  const auto& first = model_level_first ? model_base_url : provider_base_url;
  const auto& second = model_level_first ? provider_base_url : model_base_url;
  const std::optional<std::string> base = trimmed_non_blank(first ? first : second);

  ProviderSettings settings;
  auto base_or = [&](std::string_view fallback) { return without_trailing_slashes(base ? *base : fallback); };
  if (kind == k::kOllama) {
    std::string_view name = provider_name ? trim_unicode_white_space(*provider_name) : std::string_view();
    // Matching ignores ASCII case, and the stored value keeps the name as written, e.g.
    // "Ollama-Cloud".
    if (iequals(name, "ollama-cloud")) {
      settings["provider"] = std::string(name);
    } else if (base && iequals(*base, std::string(kOllamaCloudBaseUrl) + "/v1")) {
      settings["provider"] = "ollama-cloud";
    }
    settings["base_url"] = base_or(kOllamaDefaultBaseUrl);
  } else if (kind == k::kGoogle) {
    settings["base_url"] = base_or(kGoogleDefaultBaseUrl);
  } else if (kind == k::kOpenAi) {
    settings["base_url"] = base_or(kOpenAiDefaultBaseUrl);
  } else if (kind == k::kAzureOpenAi) {
    if (base) settings["endpoint"] = without_trailing_slashes(*base);
    if (auto d = trimmed_non_blank(deployment)) settings["deployment"] = *d;
  } else if (kind == k::kOpenAiCompatible) {
    if (base) settings["base_url"] = without_trailing_slashes(*base);
  }
  return settings;
}

bool is_ollama_cloud(const ProviderSettings* settings) {
  if (!settings) return false;
  auto it = settings->find("provider");
  return it != settings->end() && iequals(trim_unicode_white_space(it->second), "ollama-cloud");
}

std::string provider_api_key_state(const ProviderConfigEntry& entry) {
  auto key = entry.secrets.find("api_key");
  if (key != entry.secrets.end() && !trim_unicode_white_space(key->second).empty()) {
    return std::string(cloud_messages::vocab::kApiKeySaved);
  }
  // Goes through facts_for, so an unrecognised kind is treated as open-ai and reports a missing
  // key.
  const std::string_view kind = facts_for(entry.kind).kind;
  if (kind == k::kOpenAiCompatible) return std::string(cloud_messages::vocab::kApiKeyNotRequired);
  // Local Ollama needs no key; Ollama Cloud does.
  if (kind == k::kOllama) {
    return std::string(is_ollama_cloud(entry.settings) ? cloud_messages::vocab::kApiKeyMissing
                                                       : cloud_messages::vocab::kApiKeyNotRequired);
  }
  return std::string(cloud_messages::vocab::kApiKeyMissing);
}

}  // namespace ov::agent_config

// The three vocabularies of LLM providers mapped onto each other: the cloud's free-form
// names, the agent runtime's provider names and base addresses, and the daemon's canonical
// kinds ("ollama", "open-ai", "open-ai-compatible", "google", "azure-open-ai"). Also what
// one configured provider implies: the runtime's provider id, the endpoint label, the
// settings of a provider found in the runtime's config.yaml and the state of its API key.
//
// Pure functions: no I/O, no clock. Trimming is Unicode white space; lower-casing is ASCII.
// Only normalize_provider_kind fails; the others answer none, a default or an empty map.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/agent_config/provider_state.hpp"
#include "daemon/core/error.hpp"

namespace ov::agent_config {

namespace provider_kind {
inline constexpr std::string_view kOllama = "ollama";
inline constexpr std::string_view kOpenAi = "open-ai";
inline constexpr std::string_view kOpenAiCompatible = "open-ai-compatible";
inline constexpr std::string_view kGoogle = "google";
inline constexpr std::string_view kAzureOpenAi = "azure-open-ai";
}  // namespace provider_kind

inline constexpr std::string_view kOllamaDefaultBaseUrl = "http://127.0.0.1:11434/v1";
inline constexpr std::string_view kOpenAiDefaultBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kGoogleDefaultBaseUrl = "https://generativelanguage.googleapis.com/v1beta";
inline constexpr std::string_view kOllamaCloudBaseUrl = "https://ollama.com";

// The cloud's name ("OpenAI", "Azure Open AI", "Ollama Cloud"...) as a kind; none when the
// trimmed, lower-cased name is not one of the accepted names.
std::optional<std::string> normalize_gateway_provider_key(std::string_view name);

// The same, failing with "Unsupported provider kind '{}'." (the trimmed name as given).
DResult<std::string> normalize_provider_kind(std::string_view name);

// A provider name from the runtime's config.yaml ("custom:yelt-ollama", "gemini",
// "azure-foundry"...) with its base address; the address decides where the name cannot.
std::optional<std::string> normalize_runtime_provider_key(std::string_view name,
                                                          const std::optional<std::string>& base_url);

// A kind guessed from a base address alone; any non-blank address yields one.
std::optional<std::string> infer_provider_kind_from_endpoint(const std::optional<std::string>& base_url);

// "custom:yelt-ollama", "custom:yelt-openai", "custom:yelt-openai-compatible", "gemini",
// "azure-foundry"; a text that is not an accepted name counts as open-ai.
std::string runtime_provider_id_for_kind(std::string_view kind);

// The address that identifies the entry: its "base_url" ("endpoint" for Azure), trimmed,
// else the kind's default base address (empty for open-ai-compatible and Azure). Neither
// lower-cased nor stripped of trailing slashes.
std::string provider_endpoint_label(const ProviderConfigEntry& entry);

// The settings of a provider that the runtime's config.yaml shows. `model_level_first`
// puts the model section's base address before the provider's own; the chosen one, when
// blank, means no address at all. `kind` must be canonical.
ProviderSettings build_runtime_provider_settings(std::string_view kind, bool model_level_first,
                                                 const std::optional<std::string>& provider_name,
                                                 const std::optional<std::string>& model_base_url,
                                                 const std::optional<std::string>& provider_base_url,
                                                 const std::optional<std::string>& deployment);

// True when the settings name the provider "ollama-cloud" (trimmed, ASCII case ignored).
bool is_ollama_cloud(const ProviderSettings* settings);
inline bool is_ollama_cloud(const ProviderSettings& settings) { return is_ollama_cloud(&settings); }

// "saved" (a non-blank "api_key" secret), else "not-required" or "missing" by kind.
std::string provider_api_key_state(const ProviderConfigEntry& entry);

// ASCII lower-casing, the only case folding of provider names and addresses.
std::string ascii_lowercase(std::string_view text);

}  // namespace ov::agent_config

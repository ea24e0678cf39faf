/*
 * Tables of inputs and expected results for the provider kind helpers. They cover normalizing
 * display names and runtime ids to the kinds 'open-ai', 'ollama', 'azure-open-ai',
 * 'open-ai-compatible' and 'google', guessing a kind from an endpoint URL, and mapping a kind back
 * to a runtime id. They also cover deriving endpoint labels, key states and runtime settings from
 * a ProviderConfigEntry. Each test loops over its cases and prints the failing input with the
 * assertion.
 */
#include "daemon/agent_config/provider_kinds.hpp"
#include "daemon/agent_config/provider_samples.hpp"

#include <gtest/gtest.h>

namespace ov::agent_config {
namespace {

using test_samples::provider_entry;

using Opt = std::optional<std::string>;
// Shorthand for an absent optional string in the case tables.
const Opt none = std::nullopt;

TEST(ProviderKindsTest, GatewayNames) {
  // Matching trims whitespace, including non-breaking and ideographic spaces, and ignores case.
  // Only the listed spellings match, so 'open ai' with a space, 'azure' alone and runtime ids such
  // as 'gemini' or 'ollama-cloud' give nothing.
  const std::vector<std::pair<std::string, Opt>> cases = {
      {"  OpenAI  ", "open-ai"},
      {"open-ai", "open-ai"},
      {"Ollama", "ollama"},
      {"Ollama Cloud", "ollama"},
      {"Azure Open AI", "azure-open-ai"},
      {"azure openai", "azure-open-ai"},
      {"Custom OpenAI Compatible", "open-ai-compatible"},
      {"custom openai-compatible", "open-ai-compatible"},
      {"custom", "open-ai-compatible"},
      {"Google", "google"},
      {"\u00a0google\u3000", "google"},
      {"", none},
      {"   ", none},
      {"gemini", none},
      {"azure", none},
      {"ollama-cloud", none},
      {"azure-foundry", none},
      {"open ai", none},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(normalize_gateway_provider_key(name), want) << "'" << name << "'";
}

TEST(ProviderKindsTest, UnsupportedKindKeepsTheCallersCaseTrimmed) {
  // The error quotes the trimmed name with its original capitals, while a known name still
  // normalizes.
  auto r = normalize_provider_kind("  Gemini ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Unsupported provider kind 'Gemini'.");
  EXPECT_EQ(normalize_provider_kind(" OpenAI ").value(), "open-ai");
}

TEST(ProviderKindsTest, RuntimeNames) {
  struct Case {
    std::string name;
    Opt base;
    Opt want;
  };
  // A 'custom:' id is judged by its suffix, case-insensitively and through repeated prefixes, and
  // bare 'custom' is the compatible kind. When the name settles nothing, the base URL decides, as
  // with port 11434 or an azure host. With neither, the result is empty.
  const std::vector<Case> cases = {
      {"custom", none, "open-ai-compatible"},
      {"custom", "http://host:11434/v1", "ollama"},
      {"custom:acme", none, none},
      {"custom:acme", "http://10.0.0.2:11434", "ollama"},
      {"custom:yelt-openai-compatible", none, "open-ai-compatible"},
      {"custom:yelt-open-ai-compatible", none, "open-ai-compatible"},
      {"custom:yelt-openai", "https://api.openai.com/v1", "open-ai"},
      {"custom:custom:yelt-ollama", none, "ollama"},
      {"Custom:My-OpenAI", none, "open-ai"},
      {"gemini", none, "google"},
      {"OpenAI", none, "open-ai"},
      {"azure-foundry", none, "azure-open-ai"},
      {"ollama-launch", none, "ollama"},
      {"ollama-cloud", none, "ollama"},
      {"", "https://llm.example.net/v1", "open-ai-compatible"},
      {"", none, none},
      {"Google", none, "google"},
      {"mystery", none, none},
      {"mystery", "https://my-azure.openai.azure.com", "azure-open-ai"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_runtime_provider_key(c.name, c.base), c.want) << c.name << " " << c.base.value_or("-");
  }
}

TEST(ProviderKindsTest, EndpointInferenceFirstTestWins) {
  // Checks run in a fixed order and the first hit wins, so a URL mentioning ollama is ollama even
  // with azure and openai in it. Port 11434 also means ollama, and hosts compare without case. Any
  // other non-blank URL is open-ai-compatible, and a blank or absent one gives nothing.
  const std::vector<std::pair<Opt, Opt>> cases = {
      {none, none},
      {"   ", none},
      {"https://ollama.azure.openai.example", "ollama"},
      {"http://box:11434", "ollama"},
      {"https://generativelanguage.googleapis.com/v1beta", "google"},
      {"https://x.OpenAI.Azure.com", "azure-open-ai"},
      {"https://API.OPENAI.COM/v1", "open-ai"},
      {"https://llm.example.net", "open-ai-compatible"},
  };
  for (const auto& [base, want] : cases) EXPECT_EQ(infer_provider_kind_from_endpoint(base), want) << base.value_or("-");
}

TEST(ProviderKindsTest, RuntimeProviderIds) {
  // A display name such as 'Azure OpenAI' is normalized first. An unknown name like 'gemini', or
  // an empty kind, falls back to the open-ai runtime id.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ollama", "custom:yelt-ollama"},
      {"open-ai", "custom:yelt-openai"},
      {"open-ai-compatible", "custom:yelt-openai-compatible"},
      {"google", "gemini"},
      {"azure-open-ai", "azure-foundry"},
      {"Azure OpenAI", "azure-foundry"},
      {"gemini", "custom:yelt-openai"},
      {"", "custom:yelt-openai"},
  };
  for (const auto& [kind, want] : cases) EXPECT_EQ(runtime_provider_id_for_kind(kind), want) << kind;
}


TEST(ProviderKindsTest, EndpointLabelsAndKeyStates) {
  struct Case {
    ProviderConfigEntry e;
    std::string label;
    std::string key_state;
  };
  // Labels are the trimmed configured URL, keeping its case and trailing slash, or else the kind's
  // default address. Azure reads only 'endpoint', so a blank one gives an empty label even with
  // base_url set. Local ollama and the compatible kind need no key, but ollama with the cloud
  // provider setting does, and a whitespace-only key counts as "missing".
  const std::vector<Case> cases = {
      {provider_entry("ollama"), "http://127.0.0.1:11434/v1", "not-required"},
      {provider_entry("ollama", {{"provider", "  OLLAMA-Cloud "}}), "http://127.0.0.1:11434/v1", "missing"},
      {provider_entry("ollama", {{"provider", "ollama-cloud"}}, {{"api_key", "k"}}), "http://127.0.0.1:11434/v1", "saved"},
      {provider_entry("open-ai"), "https://api.openai.com/v1", "missing"},
      {provider_entry("open-ai", {{"base_url", " https://Proxy.Example/V1/ "}}), "https://Proxy.Example/V1/", "missing"},
      {provider_entry("open-ai-compatible"), "", "not-required"},
      {provider_entry("google", {}, {{"api_key", "   "}}), "https://generativelanguage.googleapis.com/v1beta", "missing"},
      {provider_entry("azure-open-ai", {{"endpoint", "   "}, {"base_url", "https://ignored"}}), "", "missing"},
      {provider_entry("azure-open-ai", {{"endpoint", "https://a.openai.azure.com/"}}), "https://a.openai.azure.com/", "missing"},
      {provider_entry("something-else", {{"base_url", "https://x"}}), "https://x", "missing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(provider_endpoint_label(c.e), c.label) << c.e.kind;
    EXPECT_EQ(provider_api_key_state(c.e), c.key_state) << c.e.kind;
  }
}

TEST(ProviderKindsTest, RuntimeProviderSettings) {
  struct Case {
    std::string kind;
    bool model_first;
    Opt name, model_base, own_base, deployment;
    ProviderSettings want;
  };
  const std::vector<Case> cases = {
      {"ollama", false, none, none, "http://box:11434/v1///", none, {{"base_url", "http://box:11434/v1"}}},
      {"ollama", false, none, none, none, none, {{"base_url", "http://127.0.0.1:11434/v1"}}},
      {"ollama", true, " Ollama-Cloud ", none, none, none,
       {{"provider", "Ollama-Cloud"}, {"base_url", "http://127.0.0.1:11434/v1"}}},
      {"ollama", true, none, "HTTPS://OLLAMA.COM/V1", "http://other", none,
       {{"provider", "ollama-cloud"}, {"base_url", "HTTPS://OLLAMA.COM/V1"}}},
      // One slash more is not the cloud service.
      {"ollama", true, none, "https://ollama.com/v1/", none, none, {{"base_url", "https://ollama.com/v1"}}},
      // The chosen candidate is blank: no address, the other is not consulted.
      {"open-ai", true, none, "  ", "https://own/v1", none, {{"base_url", "https://api.openai.com/v1"}}},
      {"open-ai", false, none, "https://model/v1", "https://own/v1/", none, {{"base_url", "https://own/v1"}}},
      {"open-ai", false, none, "https://model/v1", none, none, {{"base_url", "https://model/v1"}}},
      {"google", false, none, none, none, none, {{"base_url", "https://generativelanguage.googleapis.com/v1beta"}}},
      {"open-ai-compatible", false, none, none, none, none, {}},
      {"azure-open-ai", false, none, none, "https://a.azure/", "  ", {{"endpoint", "https://a.azure"}}},
      {"azure-open-ai", false, none, none, none, " gpt-4o ", {{"deployment", "gpt-4o"}}},
      {"Google", false, none, none, "https://x", none, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_runtime_provider_settings(c.kind, c.model_first, c.name, c.model_base, c.own_base, c.deployment),
              c.want)
        << c.kind << " " << c.model_base.value_or("-") << " " << c.own_base.value_or("-");
  }
}

// Reads the 'provider' setting trimmed and without case. Null, empty settings and the spaced
// 'ollama cloud' are all false.
TEST(ProviderKindsTest, OllamaCloudFlag) {
  EXPECT_FALSE(is_ollama_cloud(nullptr));
  EXPECT_FALSE(is_ollama_cloud(ProviderSettings{}));
  EXPECT_TRUE(is_ollama_cloud(ProviderSettings{{"provider", " OLLAMA-CLOUD\t"}}));
  EXPECT_FALSE(is_ollama_cloud(ProviderSettings{{"provider", "ollama cloud"}}));
}

}  // namespace
}  // namespace ov::agent_config

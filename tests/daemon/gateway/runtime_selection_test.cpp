/*
 * Table test of gateway_turn_runtime_selection, which picks a provider id and model for a cloud
 * turn, or refuses it. The inputs are the turn's provider and model names, the optional synced
 * provider config state and the optional install plan. Helpers build config entries, sync states
 * and plans so that each case reads as one row. Expected provider and model are compared as
 * optionals, and a non-empty refusal means the call must fail with exactly that text.
 */
#include "daemon/gateway/runtime_selection.hpp"

#include <gtest/gtest.h>

namespace ov::gateway {
namespace {

using agent_config::ProviderConfigEntry;
using agent_config::ProviderConfigSyncState;

// Sets only the kind, provider id and default model; every other entry field keeps its default.
ProviderConfigEntry entry(std::string kind, std::optional<std::string> provider_id = std::nullopt,
                          std::string default_model = "") {
  ProviderConfigEntry e;
  e.kind = std::move(kind);
  e.provider_id = std::move(provider_id);
  e.default_model = std::move(default_model);
  return e;
}

ProviderConfigSyncState state_of(std::vector<ProviderConfigEntry> providers,
                                 std::optional<std::string> selected_provider = std::nullopt,
                                 std::optional<std::string> selected_model = std::nullopt) {
  ProviderConfigSyncState s;
  s.providers = std::move(providers);
  s.selected_provider = std::move(selected_provider);
  s.selected_model = std::move(selected_model);
  return s;
}

// A kind gives the plan an llm_provider of that kind; nullopt gives a plan with no provider at
// all.
provisioner::InstallPlan plan_with(std::optional<std::string> kind) {
  provisioner::InstallPlan plan;
  if (kind) plan.llm_provider = provisioner::LlmProviderPlan{*kind, {}};
  return plan;
}


// Names match loosely: "Ollama Cloud" finds kind "ollama", "openai" finds "open-ai", and "Google"
// finds "google". The earliest matching entry wins, and a blank provider id falls back to the name
// custom:yelt-<kind>. A turn model, trimmed, beats the entry's default. A stored selected model is
// returned untrimmed. A turn that names an unsynced kind is refused, quoting the turn's text as
// sent.
TEST(RuntimeSelectionTest, Rules) {
  struct Case {
    std::string name;
    std::string model_provider;
    std::string model_name;
    std::optional<ProviderConfigSyncState> state;
    std::optional<provisioner::InstallPlan> plan;
    std::optional<std::string> provider;  // expected
    std::optional<std::string> model;     // expected
    std::string refusal = "";             // expected instead
  };
  // This refusal applies when no state is synced and the plan's kind differs from the kind the
  // turn names.
  const std::string not_provisioned_openai =
      "Selected profile provider ' OpenAI' is not provisioned on this Ostrel Agent. The active device runtime is "
      "'ollama' and cross-provider runtime switching is not supported yet.";
  const Case cases[] = {
      {"turn names a synced kind", "Ollama Cloud", "  llama3  ", state_of({entry("ollama")}), std::nullopt,
       "custom:yelt-ollama", "llama3"},
      {"entry default model when the turn has none", "openai", " ",
       state_of({entry("open-ai", std::nullopt, " gpt-4o ")}, "google", "gemini-pro"), std::nullopt,
       "custom:yelt-openai", "gpt-4o"},
      {"turn model wins", "openai", "o1", state_of({entry("open-ai", std::nullopt, "gpt-4o")}, "google", "gemini-pro"),
       std::nullopt, "custom:yelt-openai", "o1"},
      {"named kind not synced", "google", "", state_of({entry("open-ai")}), plan_with("google"), std::nullopt,
       std::nullopt, "Selected profile provider 'google' is not configured on this Ostrel Agent."},
      {"named kind with an empty list", " Google ", "", state_of({}), std::nullopt, std::nullopt, std::nullopt,
       "Selected profile provider ' Google ' is not configured on this Ostrel Agent."},
      {"earliest entry of a kind", "ollama", "", state_of({entry("open-ai"), entry("ollama", "first", "m1"),
                                                             entry("Ollama", "second", "m2")}),
       std::nullopt, "first", "m1"},
      {"blank provider id counts as none", "ollama", "", state_of({entry("ollama", std::string("   "))}), std::nullopt,
       "custom:yelt-ollama", std::nullopt},
      {"provider id is trimmed", "ollama", "", state_of({entry("ollama", std::string(" my-ollama "))}), std::nullopt,
       "my-ollama", std::nullopt},
      {"selected kind with an empty list", "", "", state_of({}, "google", ""), std::nullopt, "gemini", ""},
      {"selected kind found", "unknown thing", "",
       state_of({entry("open-ai", std::nullopt, "gpt"), entry("google", std::nullopt, "g1")}, "Google"),
       std::nullopt, "gemini", "g1"},
      {"selected model as stored", "", "", state_of({entry("google", std::nullopt, "g1")}, "google", " raw "),
       std::nullopt, "gemini", " raw "},
      {"selected kind missing falls to the first entry", "", "",
       state_of({entry("open-ai", std::nullopt, "gpt")}, "azure openai"), std::nullopt, "custom:yelt-openai",
       "gpt"},
      {"unrecognised selection uses the first entry", "", "m", state_of({entry("custom", std::nullopt, "x")}, "gemini"),
       std::nullopt, "custom:yelt-openai-compatible", "m"},
      {"no state, plan differs", " OpenAI", "m", std::nullopt, plan_with("ollama"), std::nullopt, std::nullopt,
       not_provisioned_openai},
      {"empty list and unrecognised selection go to the plan", "mystery", " m ", state_of({}, "gemini"),
       plan_with("ollama"), std::nullopt, "m"},
      {"no state, plan matches", "Ollama", " m ", std::nullopt, plan_with("ollama"), std::nullopt, "m"},
      {"no state, turn names nothing known", "something", "", std::nullopt, plan_with("ollama"), std::nullopt,
       std::nullopt},
      {"no state, unrecognised plan kind", "openai", "", std::nullopt, plan_with("llamafile"), std::nullopt,
       std::nullopt},
      {"no state, plan without provider", "openai", "m", std::nullopt, plan_with(std::nullopt), std::nullopt, "m"},
      {"nothing at all", "openai", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    cloud_messages::CloudGatewayTurn turn;
    turn.model_provider = c.model_provider;
    turn.model_name = c.model_name;
    // Plan and state are each passed as optionals, so the rows cover every mix of present and
    // absent.
    auto r = gateway_turn_runtime_selection(turn, c.plan, c.state);
    // Refusal rows check only the error text and skip the provider and model checks.
    if (!c.refusal.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(), c.refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    // std::nullopt and an empty string are different here: "selected kind with an empty list"
    // expects model "" while other rows expect no model.
    EXPECT_EQ(r->provider, c.provider) << c.name;
    EXPECT_EQ(r->model, c.model) << c.name;
  }
}

}  // namespace
}  // namespace ov::gateway

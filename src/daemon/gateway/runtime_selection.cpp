/*
 * Picks the runtime provider and model for a claimed turn by trying rules in order: a provider
 * kind named by the turn, then the synced state's selected provider, then the first synced entry,
 * and finally, when nothing is synced, the runtime defaults after a check against the install
 * plan. The helpers resolve a provider entry's id, find the first entry of a normalised kind, and
 * choose a model by precedence.
 */
#include "daemon/gateway/runtime_selection.hpp"

#include "common/text.hpp"
#include "daemon/agent_config/provider_kinds.hpp"

namespace ov::gateway {

namespace {

using agent_config::ProviderConfigEntry;

// Returns none for empty or all-whitespace text, and otherwise the trimmed copy; " gpt " becomes
// "gpt".
std::optional<std::string> trimmed_non_blank(std::string_view text) {
  const std::string_view t = trim_unicode_white_space(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The entry's own provider id when it has one, else the runtime's id for its kind.
std::string provider_of(const ProviderConfigEntry& entry) {
  if (entry.provider_id) {
    if (auto id = trimmed_non_blank(*entry.provider_id)) return *id;
  }
  return agent_config::runtime_provider_id_for_kind(entry.kind);
}

// An entry whose kind does not normalise gives none, which never equals `kind`, so that entry is
// passed over.
const ProviderConfigEntry* first_of_kind(const std::vector<ProviderConfigEntry>& entries, const std::string& kind) {
  for (const auto& entry : entries) {
    if (agent_config::normalize_gateway_provider_key(entry.kind) == kind) return &entry;
  }
  return nullptr;
}

// The turn's model, else the state's selected model as stored, else the entry's default.
std::optional<std::string> model_for(const std::optional<std::string>& turn_model,
                                     const std::optional<std::string>& selected_model,
                                     const ProviderConfigEntry* entry) {
  if (turn_model) return turn_model;
  if (selected_model) return selected_model;
  if (entry) return trimmed_non_blank(entry->default_model);
  return std::nullopt;
}

}  // namespace

DResult<GatewayTurnRuntimeSelection> gateway_turn_runtime_selection(
    const cloud_messages::CloudGatewayTurn& turn, const std::optional<provisioner::InstallPlan>& plan,
    const std::optional<agent_config::ProviderConfigSyncState>& state) {
  // The turn's model is trimmed, and a blank model name counts as no model.
  const std::optional<std::string> model = trimmed_non_blank(turn.model_name);
  // This is none when the turn names no provider or names one that does not normalise, so rule 1
  // is skipped.
  const std::optional<std::string> turn_kind = agent_config::normalize_gateway_provider_key(turn.model_provider);

  if (state) {
    const auto& providers = state->providers;
    if (turn_kind) {
      const ProviderConfigEntry* entry = first_of_kind(providers, *turn_kind);
      if (!entry) {
        return Err(DaemonError::message("Selected profile provider '" + turn.model_provider +
                                        "' is not configured on this Ostrel Agent."));
      }
      // Rule 1 ignores the state's selected model, so the fallback after the turn's model is the
      // entry's default.
      return GatewayTurnRuntimeSelection{provider_of(*entry), model_for(model, std::nullopt, entry)};
    }
    std::optional<std::string> selected_kind;
    if (state->selected_provider) {
      selected_kind = agent_config::normalize_gateway_provider_key(*state->selected_provider);
    }
    if (selected_kind) {
      // With no synced entries, the selected kind still yields a runtime id and the selected
      // model.
      if (providers.empty()) {
        return GatewayTurnRuntimeSelection{agent_config::runtime_provider_id_for_kind(*selected_kind),
                                           model_for(model, state->selected_model, nullptr)};
      }
      // When no entry has the selected kind, control falls through to the first entry below.
      if (const ProviderConfigEntry* entry = first_of_kind(providers, *selected_kind)) {
        return GatewayTurnRuntimeSelection{provider_of(*entry), model_for(model, state->selected_model, entry)};
      }
    }
    if (!providers.empty()) {
      const ProviderConfigEntry& entry = providers.front();
      return GatewayTurnRuntimeSelection{provider_of(entry), model_for(model, state->selected_model, &entry)};
    }
  }

  // A turn with a kind returned from the state branch above, so this check runs only when no state
  // was synced.
  if (plan && plan->llm_provider && turn_kind) {
    const auto planned_kind = agent_config::normalize_gateway_provider_key(plan->llm_provider->kind);
    // A plan kind that does not normalise gives none, so the turn is let through.
    if (planned_kind && *planned_kind != *turn_kind) {
      return Err(DaemonError::message("Selected profile provider '" + turn.model_provider +
                                      "' is not provisioned on this Ostrel Agent. The active device runtime is '" +
                                      *planned_kind +
                                      "' and cross-provider runtime switching is not supported yet."));
    }
  }
  return GatewayTurnRuntimeSelection{std::nullopt, model};
}

}  // namespace ov::gateway

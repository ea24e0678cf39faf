// Which runtime provider and model a claimed turn runs with.
//
// gateway_turn_runtime_selection decides against the provider configuration synced into the
// runtime and, when nothing is synced, against the install plan's provider; the first rule
// that applies wins:
// 1. the turn names a recognised provider kind: the first synced entry of that kind (none:
//    refused as not configured), the turn's model else the entry's default model;
// 2. otherwise a recognised selected provider: with no entries its runtime id; else the first
//    entry of that kind, if any, with the turn's model, else the selected model as stored,
//    else the entry's default model;
// 3. otherwise the first entry, models as in 2;
// 4. otherwise (nothing synced) the runtime's defaults with the turn's model, refused as not
//    provisioned when the turn names a kind other than the install plan's.
// An entry's provider is its trimmed `providerId`, else the runtime's id for its kind. Kinds
// are compared after normalisation; the refusals quote the turn's provider as received. It
// does no I/O and never fails otherwise.
#pragma once

#include <optional>
#include <string>

#include "daemon/agent_config/provider_state.hpp"
#include "daemon/cloud_messages/gateway_claim.hpp"
#include "daemon/core/error.hpp"
#include "provisioner/install_plan.hpp"

namespace ov::gateway {

struct GatewayTurnRuntimeSelection {
  // The provider id in the runtime's own vocabulary; none: the runtime's default provider.
  std::optional<std::string> provider;
  // The model to request; none: the runtime's default model.
  std::optional<std::string> model;
  bool operator==(const GatewayTurnRuntimeSelection&) const = default;
};

DResult<GatewayTurnRuntimeSelection> gateway_turn_runtime_selection(
    const cloud_messages::CloudGatewayTurn& turn, const std::optional<provisioner::InstallPlan>& plan,
    const std::optional<agent_config::ProviderConfigSyncState>& state);

}  // namespace ov::gateway

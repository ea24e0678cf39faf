// The runtime provider id and model that one claimed turn runs with.
#pragma once

#include <optional>
#include <string>

namespace ov::gateway {

struct GatewayTurnRuntimeSelection {
  // The provider id in the runtime's own vocabulary; none: the runtime's default provider.
  std::optional<std::string> provider;
  // The model to request; none: the runtime's default model.
  std::optional<std::string> model;
  bool operator==(const GatewayTurnRuntimeSelection&) const = default;
};

}  // namespace ov::gateway

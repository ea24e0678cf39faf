#include "daemon/gateway/turn_driver.hpp"

namespace ov::gateway {

DResult<std::optional<CloudGatewayTurnOutcome>> process_cloud_gateway_turn_once(
    const CloudSyncConfig&, const std::string&, const std::string&, const std::string&, Seconds) {
  return std::optional<CloudGatewayTurnOutcome>{};
}

}  // namespace ov::gateway

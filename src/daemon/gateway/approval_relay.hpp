// The approval relay: when a run asks for the user's permission ("approval.request"), the
// prompt and choices go to the cloud as the turn's completion, the cloud is polled for the
// user's choice on this turn, and the choice is handed to the waiting run, whose stream is
// then read on. Without a choice within the wait the run is left waiting and the turn
// pending; the cloud hands the turn out again later with the run id and the choice.
#pragma once

#include "common/json/value.hpp"
#include "daemon/core/error.hpp"
#include "daemon/gateway/runs_api.hpp"

namespace ov::gateway {

enum class ApprovalRelayEnd {
  Continue,  // the choice went to the run; read on
  Pending,   // no choice in time; the run waits
};

inline constexpr std::string_view kDefaultApprovalPrompt = "Ostrel needs your permission to proceed";

// The approval completion of `event` for the run `run_id`: the prompt is "reason" when it is a
// string (empty included), else the default; the choices are the string elements of
// "choices" in order.
cloud_messages::CompleteGatewayTurnRequest build_approval_completion(const json::Value& event,
                                                                     const std::string& run_id);

// Relays one approval request of the call's current run. Every error leaves
// `approval_flow_active` set.
DResult<ApprovalRelayEnd> relay_run_approval(OstrelRunCall& call, const json::Value& event);

}  // namespace ov::gateway

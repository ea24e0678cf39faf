/*
 * Turns a live run's approval request into a completed cloud turn, then polls the cloud until the
 * user's choice for that same turn arrives or the wait runs out. build_approval_completion shapes
 * the event's reason and choices into the completion. relay_run_approval first flushes buffered
 * stream text, posts the completion through the device-credential wrapper, and loops on claim
 * polls that name the run. A matching choice is posted to the run's approval endpoint and Continue
 * tells the caller to read on; a timeout returns Pending with the run still waiting.
 */
#include "daemon/gateway/approval_relay.hpp"

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "daemon/cloud_link/authenticated_call.hpp"
#include "daemon/cloud_link/replay_posts.hpp"
#include "daemon/cloud_link/signed_request.hpp"
#include "daemon/cloud_messages/operations.hpp"
#include "daemon/gateway/turn_cloud_calls.hpp"

namespace ov::gateway {

namespace {

// Cap on the prompt characters written to the success log; the cut text is redacted afterwards.
constexpr std::size_t kLoggedPromptChars = 200;

}  // namespace

cloud_messages::CompleteGatewayTurnRequest build_approval_completion(const json::Value& event,
                                                                     const std::string& run_id) {
  const nlohmann::json& j = event.get();
  cloud_messages::CompleteGatewayTurnRequest completion;
  // The turn is closed as final with a fixed notice, and the run id goes both into that text and
  // into ostrel_run_id.
  completion.content = "Ostrel is waiting for permission. Run ID: " + run_id;
  completion.is_final = true;
  completion.ostrel_run_id = run_id;
  auto reason = j.find("reason");
  // A string reason is kept even when empty; a missing or non-string reason falls back to
  // kDefaultApprovalPrompt, so {"reason": 5} gives the default.
  completion.approval_prompt =
      reason != j.end() && reason->is_string() ? reason->get<std::string>() : std::string(kDefaultApprovalPrompt);
  auto choices = j.find("choices");
  if (choices != j.end() && choices->is_array()) {
    // Non-string choices are skipped rather than failing the event, so ["yes", 1, "no"] yields
    // yes, no in that order.
    for (const auto& c : *choices) {
      if (c.is_string()) completion.approval_choices.push_back(c.get<std::string>());
    }
  }
  return completion;
}

DResult<ApprovalRelayEnd> relay_run_approval(OstrelRunCall& call, const json::Value& event) {
  // Set before any call that can fail, so every error return below leaves the flag set.
  call.approval_flow_active = true;
  // Sends buffered delta text as a non-final chunk, so the streamed text reaches the cloud before
  // the turn is completed with the prompt.
  post_pending_chunk(call, false);

  const cloud_messages::CompleteGatewayTurnRequest completion = build_approval_completion(event, call.run_id);
  // A failed completion returns at once; polling starts only after the completion is accepted.
  OV_TRY(cloud_link::device_authenticated_cloud_call(call.config, call.bridge, [&](const std::string& credential) {
    return cloud_link::complete_gateway_turn(call.config, call.device_id, call.turn.id, completion, credential);
  }));

  // The deadline is taken once from the injected clock: with now at 10 s and approval_wait of 300
  // s, polling stops at 310 s.
  const auto deadline = call.seams.now() + call.seams.approval_wait;
  const std::optional<cloud_messages::ClaimGatewayTurnRequest> poll =
      cloud_messages::ClaimGatewayTurnRequest{call.turn.id, std::nullopt, call.run_id, true};
  for (;;) {
    // The check comes before each poll, so a zero wait returns Pending without polling at all.
    if (call.seams.now() >= deadline) {
      log::info("Ostrel run is still waiting on an approval response",
                {log::field("turn_id", call.turn.id), log::field("ostrel_run_id", call.run_id)});
      return ApprovalRelayEnd::Pending;
    }
    // A transport or credential failure ends the relay with that error, and nothing is posted to
    // the run.
    OV_ASSIGN_OR_RETURN(auto polled,
                        cloud_link::device_authenticated_cloud_call(
                            call.config, call.bridge, [&](const std::string& credential) {
                              return claim_next_gateway_turn(call.config, call.device_id, credential, poll);
                            }));
    // No turn handed out yet: pause for poll_pause and try again until the deadline.
    if (!polled) {
      call.seams.sleep(call.seams.poll_pause);
      continue;
    }
    const cloud_messages::CloudGatewayTurn& returned = polled->turn;
    // Only this turn's answer for this run may reach the run.
    if (returned.id != call.turn.id || (returned.ostrel_run_id && *returned.ostrel_run_id != call.run_id)) {
      // A mismatched turn is an error rather than skipped; a returned turn with no run id still
      // passes when its id matches.
      return Err(DaemonError::message("Gateway turn '" + returned.id +
                                      "' returned by the approval poll does not match turn '" + call.turn.id +
                                      "' and run '" + call.run_id + "'."));
    }
    // A missing choice or one made only of white space is refused; the choice passed on below is
    // the untrimmed original.
    if (!returned.approval_choice || trim_unicode_white_space(*returned.approval_choice).empty()) {
      return Err(DaemonError::message("Gateway turn '" + returned.id + "' resumed without an approval choice."));
    }
    const std::string& choice = *returned.approval_choice;
    // Continue is returned only after the run's approval endpoint accepts the choice.
    OV_TRY(post_ostrel_run_approval(call.base, call.key, call.run_id, choice, call.seams));
    log::info("Posted Ostrel approval response and continued the live run",
              {log::field("turn_id", call.turn.id), log::field("ostrel_run_id", call.run_id),
               log::field("approval_choice", choice),
               log::field("prompt", redact_secret_like_text(
                                        truncate_text(completion.approval_prompt.value_or(""), kLoggedPromptChars)))});
    return ApprovalRelayEnd::Continue;
  }
}

}  // namespace ov::gateway

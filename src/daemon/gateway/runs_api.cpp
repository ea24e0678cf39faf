/*
 * Client for the runtime's runs HTTP API, and the loop that streams one run's events into cloud
 * turn chunks. run_ostrel_chat_via_api_runs builds the run body, starts a run or resumes a known
 * one, subscribes to its event stream, posts a cached approval choice on resume, and hands the
 * stream to read_run_events. That loop parses "data: " lines as JSON events, adds deltas to the
 * answer and posts them as chunks through post_pending_chunk. It ends on completion, failure, end
 * of stream or an approval left pending. Every request is built by runs_request with the same
 * headers, bounds and redirect setting.
 */
#include "daemon/gateway/runs_api.hpp"

#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "daemon/cloud_link/signed_request.hpp"
#include "daemon/gateway/approval_relay.hpp"

namespace ov::gateway {

namespace {

// Cap on characters of error text in run log fields, applied before redaction.
constexpr std::size_t kRunLogDetailChars = 100;
// Cap on characters of a failing reply body quoted in an HTTP error.
constexpr std::size_t kReplyQuoteChars = 160;
// Sent as the timeout member of each run body.
constexpr int kRunTimeoutSeconds = 180;

std::string_view without_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

std::string runs_url(std::string_view base, std::string_view suffix) {
  // An empty suffix gives the collection URL that start_ostrel_run posts to.
  return std::string(without_trailing_slashes(base)) + "/v1/runs" + std::string(suffix);
}

// The URL of one run's endpoint. An id that is empty, "." or ".." would name another path
// once the client resolves the dot segments, so it is refused.
DResult<std::string> run_url(std::string_view base, std::string_view run_id, std::string_view what) {
  if (run_id.empty() || run_id == "." || run_id == "..") {
    return Err(DaemonError::message("Ostrel run id '" + std::string(run_id) + "' cannot name a run."));
  }
  // The id goes through encode_path_segment before the fixed suffix, so "/events" yields a path
  // ending in /v1/runs/<encoded id>/events.
  return runs_url(base, "/" + cloud_link::encode_path_segment(run_id) + std::string(what));
}

HttpRequest runs_request(std::string method, std::string url, std::string_view key, std::string_view second_name,
                         std::string_view second_value, const RunsApiSeams& seams) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  // Each request carries the bearer key, one caller-chosen header (Content-Type or Accept) and the
  // cloud user agent.
  r.headers = {{"Authorization", "Bearer " + std::string(key)},
               {std::string(second_name), std::string(second_value)},
               {"User-Agent", std::string(cloud_link::kCloudUserAgent)}};
  // Connecting is bounded at 30 s, apart from the whole-request bound taken from the seams.
  r.connect_timeout = std::chrono::seconds(30);
  r.timeout = seams.request_bound;
  r.redirects = HttpRedirects::SameOrigin;
  return r;
}

// The client's error text: the transport's, or the status with the reply quoted.
std::string status_text(std::uint16_t status, std::string_view body) {
  // For example, a 503 with a long body gives "HTTP 503: " and the first 160 characters of the
  // lossily decoded body.
  return "HTTP " + std::to_string(status) + ": " + truncate_text(decode_utf8_lossy(body), kReplyQuoteChars);
}

DResult<HttpResponse> post_json(std::string url, std::string_view key, std::string body, const RunsApiSeams& seams) {
  HttpRequest request = runs_request("POST", url, key, "Content-Type", "application/json", seams);
  request.body = std::move(body);
  auto reply = http_perform(request);
  std::string failure;
  // Transport failures and statuses of 400 and above both become a message error naming the URL;
  // lower statuses return the reply.
  if (!reply) {
    failure = reply.error().message;
  } else if (reply->status >= 400) {
    failure = status_text(reply->status, reply->body);
  } else {
    return std::move(reply).value();
  }
  return Err(DaemonError::message("Ostrel API server POST to " + url + " failed: " + failure));
}

std::string run_log_detail(std::string_view text) {
  return redact_secret_like_text(truncate_text(text, kRunLogDetailChars));
}

}  // namespace

void RunsApiSeams::sleep_for_ms(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

DResult<std::string> start_ostrel_run(std::string_view base, std::string_view key, const json::Value& body,
                                      const RunsApiSeams& seams) {
  OV_ASSIGN_OR_RETURN(HttpResponse reply, post_json(runs_url(base, ""), key, body.dump(), seams));
  // The reply must be a JSON object with a string run_id; anything else, such as a numeric id, is
  // refused with the same message.
  auto parsed = json::from_text<json::Value>(reply.body);
  if (!parsed) return Err(DaemonError::message("Failed to parse Ostrel run response: " + parsed.error().display()));
  const nlohmann::json& j = parsed->get();
  if (!j.is_object()) return Err(DaemonError::message("Ostrel run response missing run_id"));
  auto it = j.find("run_id");
  if (it == j.end() || !it->is_string()) return Err(DaemonError::message("Ostrel run response missing run_id"));
  return it->get<std::string>();
}

DResult<HttpLineStream> subscribe_ostrel_run_events(std::string_view base, std::string_view key,
                                                    std::string_view run_id, const RunsApiSeams& seams) {
  // An unusable run id fails before any request is made.
  OV_ASSIGN_OR_RETURN(std::string url, run_url(base, run_id, "/events"));
  auto stream = open_http_line_stream(runs_request("GET", url, key, "Accept", "text/event-stream", seams));
  std::string failure;
  if (!stream) {
    failure = stream.error().message;
  } else if (stream->response().status >= 400) {
    failure = status_text(stream->response().status, stream->response().body);
  } else {
    return std::move(stream).value();
  }
  return Err(DaemonError::message("Ostrel API server SSE GET to " + url + " failed: " + failure));
}

DResult<void> post_ostrel_run_approval(std::string_view base, std::string_view key, std::string_view run_id,
                                       std::string_view choice, const RunsApiSeams& seams) {
  // The body is {"choice": <choice>}, with the choice sent untrimmed.
  nlohmann::json body{{"choice", std::string(choice)}};
  OV_ASSIGN_OR_RETURN(std::string url, run_url(base, run_id, "/approval"));
  OV_TRY(post_json(url, key, json::Value(std::move(body)).dump(), seams));
  return Ok{};
}

json::Value build_ostrel_run_body(std::string_view input, std::string_view session_id,
                                  const std::optional<std::string>& model,
                                  const cloud_messages::CloudGatewayTurn& turn, bool resume) {
  nlohmann::json body = nlohmann::json::object();
  body["input"] = std::string(input);
  body["timeout"] = kRunTimeoutSeconds;
  // A blank model is left out, and a non-blank one is sent untrimmed, while the session id below
  // is sent trimmed.
  if (model && !trim_unicode_white_space(*model).empty()) body["model"] = *model;
  const std::string_view session = trim_unicode_white_space(session_id);
  if (!session.empty()) body["session_id"] = std::string(session);
  // With session "s1" and a turn session of " s1 ", both trim to the same id and no history is
  // sent.
  const bool same_session = !session.empty() && turn.ostrel_session_id &&
                            trim_unicode_white_space(*turn.ostrel_session_id) == session;
  // History goes only with a fresh run whose history is non-empty and whose session is not the
  // turn's own.
  if (!resume && turn.conversation_history && !turn.conversation_history->empty() && !same_session) {
    nlohmann::json history = nlohmann::json::array();
    for (const auto& item : *turn.conversation_history) history.push_back(item.get());
    body["conversation_history"] = std::move(history);
  }
  return json::Value(std::move(body));
}

std::optional<json::Value> parse_run_event_line(std::string_view line) {
  constexpr std::string_view kData = "data: ";
  // Only lines with the exact "data: " prefix carry events; other lines give none.
  if (!line.starts_with(kData)) return std::nullopt;
  std::string_view rest = trim_unicode_white_space(line.substr(kData.size()));
  // Only JSON objects count; a payload that does not start with '{' is skipped, and so is text
  // that fails to parse.
  if (rest.empty() || rest.front() != '{') return std::nullopt;
  auto parsed = json::from_text<json::Value>(rest);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

std::string run_event_name(const json::Value& event) {
  const nlohmann::json& j = event.get();
  // A non-object event, or one without a string "event", gets the empty name, which the loop logs
  // at trace and skips.
  if (!j.is_object()) return "";
  auto it = j.find("event");
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

void post_pending_chunk(OstrelRunCall& call, bool is_final) {
  // A non-final call with nothing buffered does nothing; a final call sends even when its text is
  // empty.
  if (!is_final && call.pending_chunk_text.empty()) return;
  // The buffered text is moved into the chunk with the current sequence, and the clear below
  // resets the moved-from string.
  cloud_messages::StreamGatewayTurnChunkRequest chunk{std::move(call.pending_chunk_text), call.sequence, is_final};
  TurnChunkTarget target{call.config, call.bridge, call.device_id, call.turn.id, call.held_chunk};
  // A chunk that could not be posted is held in call.held_chunk for outbox retry rather than
  // failing the run.
  if (send_turn_chunk(target, std::move(chunk)) == ChunkDelivery::Held) {
    log::warn("Failed to POST streaming chunk; queueing outbox retry",
              {log::field("turn_id", call.turn.id), log::field("sequence", call.sequence),
               log::field("is_final", is_final), log::field("detail", run_log_detail(call.held_chunk->post_error))});
  }
  // The sequence advances for sent and held chunks alike, so later chunks keep distinct numbers.
  ++call.sequence;
  ++call.streamed_chunks;
  call.pending_chunk_text.clear();
}

namespace {

// The string member `name`, moved out of the event: a delta may be many MiB.
std::optional<std::string> take_string_member(json::Value& event, std::string_view name) {
  nlohmann::json& j = event.get();
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  // Moves the string out of the parsed JSON instead of copying it, leaving the member moved-from.
  return std::move(it->get_ref<std::string&>());
}

OstrelApiRunOutcome run_outcome(OstrelRunCall& call, std::optional<std::string> pending_approval_run_id) {
  // The count is read before take_kept moves the answer out.
  const std::size_t chars = call.answer.char_count();
  return OstrelApiRunOutcome{std::move(call.answer).take_kept(), chars, std::move(pending_approval_run_id)};
}

DResult<OstrelApiRunOutcome> read_run_events(OstrelRunCall& call, HttpLineStream& stream) {
  auto run_fields = [&call] {
    return std::vector<log::Field>{log::field("turn_id", call.turn.id), log::field("ostrel_run_id", call.run_id),
                                   log::field("streamed_chunks", call.streamed_chunks),
                                   log::field("response_chars", call.answer.char_count())};
  };
  for (;;) {
    std::optional<json::Value> event;
    {
      // A read error ends the run with an error; an empty result means the stream closed.
      auto read = stream.read_line();
      if (!read) return Err(DaemonError::message("Failed to read SSE stream: " + read.error().message));
      if (!*read) {
        // A stream that ends without run.completed still finishes the turn: buffered text goes out
        // as final and the kept answer is returned.
        post_pending_chunk(call, true);
        log::info("Ostrel API run stream ended (no completion event)", run_fields());
        return run_outcome(call, std::nullopt);
      }
      const std::string& line = **read;
      // One line that is not valid UTF-8 fails the whole run.
      if (!is_valid_utf8(line)) {
        return Err(DaemonError::message("Failed to read SSE stream: stream did not contain valid UTF-8"));
      }
      event = parse_run_event_line(line);
    }  // the line goes before its event is relayed
    if (!event) continue;
    const std::string name = run_event_name(*event);
    if (name == "message.delta") {
      auto delta = take_string_member(*event, "delta");
      // Empty or non-string deltas are skipped without a chunk.
      if (!delta || delta->empty()) continue;
      // The delta goes into the answer and into the pending chunk text; the post that follows
      // sends each delta as its own chunk.
      call.answer.append(*delta);
      if (call.pending_chunk_text.empty()) {
        call.pending_chunk_text = std::move(*delta);
      } else {
        call.pending_chunk_text += *delta;
      }
      post_pending_chunk(call, false);
    } else if (name == "run.completed") {
      // The final chunk is sent before the output member is read.
      post_pending_chunk(call, true);
      auto output = take_string_member(*event, "output");
      // output fills the answer only when no delta text arrived, and it is not streamed: with no
      // deltas and output "hi", the answer is "hi".
      if (output && !output->empty() && call.answer.empty()) call.answer.append(*output);
      log::info("Ostrel API run completed", run_fields());
      return run_outcome(call, std::nullopt);
    } else if (name == "run.failed") {
      std::string error = take_string_member(*event, "error").value_or("Ostrel run failed");
      log::warn("Ostrel API run failed",
                {log::field("turn_id", call.turn.id), log::field("ostrel_run_id", call.run_id),
                 log::field("error", run_log_detail(error))});
      // Buffered text is still sent with the final flag before the error is returned.
      post_pending_chunk(call, true);
      return Err(DaemonError::message("Ostrel API run failed: " + error));
    } else if (name == "approval.request") {
      // Continue falls through to the next line of the same stream; Pending returns the kept
      // answer together with this run id.
      OV_ASSIGN_OR_RETURN(ApprovalRelayEnd end, relay_run_approval(call, *event));
      if (end == ApprovalRelayEnd::Pending) return run_outcome(call, call.run_id);
    } else {
      log::trace("Ignored Ostrel run event", {log::field("turn_id", call.turn.id), log::field("event", name)});
    }
  }
}

}  // namespace

DResult<OstrelApiRunOutcome> run_ostrel_chat_via_api_runs(
    std::string_view base, const std::string& key, std::string_view input, std::string_view session_id,
    const std::optional<std::string>& model, const cloud_messages::CloudGatewayTurn& turn,
    const std::optional<std::string>& run_id, const std::optional<std::string>& approval_choice,
    const CloudSyncConfig& config, const std::string& device_id, cloud_link::CloudBridgeState& bridge,
    std::uint64_t& streamed_chunks, bool& approval_flow_active, std::optional<HeldTurnChunk>& held_chunk,
    const RunsApiSeams& seams) {
  // base is stored without trailing slashes, and the answer buffer is created with
  // kGatewayCompletionChars + 1. The caller's counter, approval flag and held chunk go in by
  // reference for the loop to update.
  OstrelRunCall call{std::string(without_trailing_slashes(base)),
                     key,
                     turn,
                     config,
                     device_id,
                     bridge,
                     streamed_chunks,
                     approval_flow_active,
                     held_chunk,
                     seams,
                     {},
                     TextHead(kGatewayCompletionChars + 1),
                     {},
                     0};
  // Resuming needs both a run id and a cached choice; a run id alone starts a fresh run.
  const bool resume = run_id.has_value() && approval_choice.has_value();
  // Built once, before it is known whether resuming works, so a fallback fresh run reuses this
  // body, which leaves out history when a resume was requested.
  const json::Value body = build_ostrel_run_body(input, session_id, model, turn, resume);

  bool resumed = false;
  if (resume) {
    // The approval flag is set as soon as a resume is attempted, whatever follows.
    approval_flow_active = true;
    call.run_id = *run_id;
  } else {
    OV_ASSIGN_OR_RETURN(call.run_id, start_ostrel_run(call.base, key, body, seams));
  }

  auto subscribed = subscribe_ostrel_run_events(call.base, key, call.run_id, seams);
  // resumed is true only when a resume was asked for and its subscription opened.
  if (subscribed) {
    resumed = resume;
  } else if (resume) {
    log::warn("Resumed Ostrel run SSE failed; starting fresh run",
              {log::field("run_id", call.run_id),
               log::field("detail", run_log_detail(subscribed.error().display())),
               log::field("approval_choice", *approval_choice)});
    OV_ASSIGN_OR_RETURN(call.run_id, start_ostrel_run(call.base, key, body, seams));
    subscribed = subscribe_ostrel_run_events(call.base, key, call.run_id, seams);
    if (!subscribed) return Err(subscribed.error());
  } else {
    // When a fresh run's subscription fails, the error is returned and the started run is left as
    // it is.
    return Err(subscribed.error());
  }
  HttpLineStream stream = std::move(subscribed).value();

  // A cached choice answers the prompt the user saw, which only the resumed run asked.
  if (resumed) {
    // Posted after subscribing, so the events that follow the choice arrive on the already open
    // stream.
    OV_TRY(post_ostrel_run_approval(call.base, key, call.run_id, *approval_choice, seams));
    log::info("Posted cached Ostrel approval decision before resuming SSE events",
              {log::field("turn_id", turn.id), log::field("ostrel_run_id", call.run_id),
               log::field("approval_choice", *approval_choice)});
  }
  return read_run_events(call, stream);
}

}  // namespace ov::gateway

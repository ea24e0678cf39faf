// The agent runtime's local runs API: starting a run, reading its event stream, handing it
// an approval choice, and one whole chat turn on it (`run_ostrel_chat_via_api_runs`), whose
// answer deltas go to the cloud as chunks while they arrive.
//
// Every request builds its own client: 30 s to connect, 300 s overall (for the event stream
// the whole stream, from its request on), redirects only to the same origin, "User-Agent"
// "yelt-ov-daemon/0.1.0", the key as "Authorization: Bearer {key}". A reply below 400 is
// success. A failure's text names the URL and the client's error, which for a reply of 400
// or more is "HTTP {status}: {body cut to 160 characters}". The key never appears in a log
// line or an error. Run ids are percent-encoded into the paths.
//
// Of its answer a run keeps only the head that the turn's completion needs and a character
// count; the deltas go on as chunks (a chunk held after a failed post: turn_chunks.hpp). A
// detail in its log events (an error text, a run's failure text) is cut to 100 characters
// and then redacted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.hpp"
#include "common/text.hpp"
#include "daemon/cloud_link/bridge_state.hpp"
#include "daemon/cloud_messages/gateway_claim.hpp"
#include "daemon/core/config.hpp"
#include "daemon/core/error.hpp"
#include "daemon/core/http_client.hpp"
#include "daemon/gateway/turn_chunks.hpp"

namespace ov::gateway {

// The clocks and bounds of one run; tests shorten them.
struct RunsApiSeams {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) { sleep_for_ms(d); };
  std::chrono::milliseconds approval_wait = std::chrono::seconds(300);
  std::chrono::milliseconds poll_pause{750};
  // The overall bound of every runs API request, the whole event stream included.
  std::chrono::milliseconds request_bound = std::chrono::seconds(300);

  static void sleep_for_ms(std::chrono::milliseconds d);
};

// POST {base}/v1/runs; the reply's "run_id".
DResult<std::string> start_ostrel_run(std::string_view base, std::string_view key, const json::Value& body,
                                      const RunsApiSeams& seams = {});
// GET {base}/v1/runs/{run}/events, open for reading line by line.
DResult<HttpLineStream> subscribe_ostrel_run_events(std::string_view base, std::string_view key,
                                                    std::string_view run_id, const RunsApiSeams& seams = {});
// POST {base}/v1/runs/{run}/approval with {"choice": choice}; the reply is not read.
DResult<void> post_ostrel_run_approval(std::string_view base, std::string_view key, std::string_view run_id,
                                       std::string_view choice, const RunsApiSeams& seams = {});

// The run body, keys in byte order: "conversation_history" (the turn's history, only when
// not a resume, not empty, and no "session_id" is sent that equals the turn's trimmed
// `ostrelSessionId`), "input", "model" (when given and not blank, untrimmed), "session_id"
// (trimmed, when not blank), "timeout" 180.
json::Value build_ostrel_run_body(std::string_view input, std::string_view session_id,
                                  const std::optional<std::string>& model,
                                  const cloud_messages::CloudGatewayTurn& turn, bool resume);

// The event object of one stream line: a line that begins with the six bytes "data: " and
// whose trimmed rest begins with "{" and parses as JSON. Anything else is none.
std::optional<json::Value> parse_run_event_line(std::string_view line);
// The object's "event" member when it is a string, else "".
std::string run_event_name(const json::Value& event);

// A turn's completion carries at most this many characters of its answer.
inline constexpr std::size_t kGatewayCompletionChars = 3500;

// What a run gives the driver. Its answer reached the cloud as chunks while it streamed, and
// the completion carries at most kGatewayCompletionChars characters of it, so only as much
// of it is kept as that cut needs to come out as it would from the whole answer.
struct OstrelApiRunOutcome {
  // The answer's first kGatewayCompletionChars + 1 characters: all delta texts of the run
  // in arrival order, or the run's "output" when no delta carried text.
  std::string response_text;
  // Characters of the whole answer.
  std::size_t response_chars = 0;
  // The run that still waits for an approval choice; the turn is left pending.
  std::optional<std::string> pending_approval_run_id;
};

// Everything one run works with: the driver's inputs, the turn's shared state and this
// call's own state. The approval relay works on it too.
struct OstrelRunCall {
  std::string base;  // without trailing "/"
  const std::string& key;
  const cloud_messages::CloudGatewayTurn& turn;
  const CloudSyncConfig& config;
  const std::string& device_id;
  cloud_link::CloudBridgeState& bridge;
  std::uint64_t& streamed_chunks;
  bool& approval_flow_active;
  std::optional<HeldTurnChunk>& held_chunk;
  const RunsApiSeams& seams;

  std::string run_id;
  TextHead answer;  // kept as OstrelApiRunOutcome::response_text
  std::string pending_chunk_text;
  std::int32_t sequence = 0;
};

// Sends the text not yet posted as the next chunk (nothing when it is empty and the chunk
// is not final). A chunk whose post fails, or that joins a chunk held before, counts as
// sent all the same: the driver queues the held chunk.
void post_pending_chunk(OstrelRunCall& call, bool is_final);

// One turn on the runs API. A resume (run id and choice both given) posts the choice to the
// resumed run; a fresh run (none to resume, or the resumed run's stream could not be opened)
// gets no choice and asks again through the approval relay. Sets `approval_flow_active` on a
// resume and on an approval request, never clears it. Failures are message errors.
DResult<OstrelApiRunOutcome> run_ostrel_chat_via_api_runs(
    std::string_view base, const std::string& key, std::string_view input, std::string_view session_id,
    const std::optional<std::string>& model, const cloud_messages::CloudGatewayTurn& turn,
    const std::optional<std::string>& run_id, const std::optional<std::string>& approval_choice,
    const CloudSyncConfig& config, const std::string& device_id, cloud_link::CloudBridgeState& bridge,
    std::uint64_t& streamed_chunks, bool& approval_flow_active, std::optional<HeldTurnChunk>& held_chunk,
    const RunsApiSeams& seams = {});

}  // namespace ov::gateway

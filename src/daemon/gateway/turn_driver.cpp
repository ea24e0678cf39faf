/*
 * Runs one claimed cloud gateway turn from start to finish on the device.
 * process_cloud_gateway_turn_once_blocking loads the device state, install plan and bridge state,
 * then claims a turn and picks a runtime. It snapshots the session folder and runs the chat
 * through the runs API, falling back to the command-line program when that fails outside an
 * approval flow. Finally it reports the generated files, sends the answer chunks, and posts or
 * queues the completion. A Turn value carries the bridge state, chunk count, held chunk and queued
 * flag between these steps. A held chunk is always queued before a completion, so the outbox keeps
 * their order.
 */
#include "daemon/gateway/turn_driver.hpp"

#include "common/bootstrap_state.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "common/text.hpp"
#include "daemon/agent_config/provider_runtime.hpp"
#include "daemon/cloud_link/authenticated_call.hpp"
#include "daemon/cloud_link/outbox_queue.hpp"
#include "daemon/cloud_link/replay_posts.hpp"
#include "daemon/gateway/cli_fallback.hpp"
#include "daemon/gateway/log_detail.hpp"
#include "daemon/gateway/runtime_selection.hpp"
#include "daemon/gateway/session_files.hpp"
#include "daemon/gateway/turn_chunks.hpp"
#include "daemon/gateway/turn_cloud_calls.hpp"
#include "provisioner/install_plan.hpp"

namespace ov::gateway {

namespace {

// An environment value that is not valid UTF-8 counts as unset, so the caller falls back to its
// default.
std::optional<std::string> unicode_env(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// A u16 in decimal with at most one leading "+", nothing else.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // For example, "+8080" gives 8080, while "+" alone, "++1", "-1", "8o" and "65536" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit stops at 65536, long before the 32-bit value could overflow (at
    // most 655359 before the check), however long the input is.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

RunsApiSettings read_runs_api_settings(const EnvLookup& env) {
  // Trailing slashes are removed so that the port can be joined on as "<url>:<port>".
  std::string url = unicode_env(env, kOstrelApiServerUrlEnv).value_or(kDefaultOstrelApiServerUrl);
  while (!url.empty() && url.back() == '/') url.pop_back();
  std::uint16_t port = kDefaultOstrelApiServerPort;
  // A port that does not parse keeps the default instead of failing the turn.
  if (auto text = unicode_env(env, kOstrelApiServerPortEnv)) port = parse_port(*text).value_or(port);
  return RunsApiSettings{url + ":" + std::to_string(port),
                         unicode_env(env, kOstrelApiServerKeyEnv).value_or(kDefaultOstrelApiServerKey)};
}

// Each piece is at most max_bytes long, and every cut moves back to a UTF-8 lead byte. For
// example, with max_bytes 4, "abc" + "é" (C3 A9) + "d" cuts at 4 on A9, backs off to 3, and gives
// "abc" and then "éd". An empty answer gives no pieces.
std::vector<std::string> split_answer_into_chunks(std::string_view answer, std::size_t max_bytes) {
  std::vector<std::string> pieces;
  while (!answer.empty()) {
    std::size_t end = std::min(max_bytes, answer.size());
    if (end < answer.size()) {
      std::size_t back = end;
      // Back off to the start of the character that the cut would split.
      while (back > 0 && (static_cast<unsigned char>(answer[back]) & 0xC0) == 0x80) --back;
      // If the back-off reaches 0, every byte after the first in the window is a continuation
      // byte. The piece is then cut at max_bytes anyway, so the loop still advances.
      if (back > 0) end = back;
    }
    pieces.emplace_back(answer.substr(0, end));
    answer.remove_prefix(end);
  }
  return pieces;
}

namespace {

using cloud_messages::CompleteGatewayTurnRequest;
using cloud_messages::CloudGatewayTurn;

// Every failure completion starts with this prefix; report_failure appends the detail after it.
constexpr std::string_view kFailureCompletionPrefix = "Ostrel could not complete this turn on the device. ";

// True only for a value that is present and is not entirely Unicode white space.
bool non_blank(const std::optional<std::string>& text) {
  return text && !trim_unicode_white_space(*text).empty();
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  // If `to` is earlier than `from`, for example from a clock seam, the elapsed time reads as 0 ms
  // instead of wrapping.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Everything one claimed turn carries from step to step.
struct Turn {
  const CloudSyncConfig& config;
  const GatewayTurnSeams& seams;
  // The turn's own copy of the bridge state. Each authenticated call updates it, and finish saves
  // it.
  cloud_link::CloudBridgeState bridge;
  std::string device_id;
  CloudGatewayTurn turn;
  std::chrono::steady_clock::time_point started{};
  // Counts only chunks the cloud took, whether from the API run or from the fallback loop. A
  // nonzero count makes step 13 skip the re-split.
  std::uint64_t streamed_chunks = 0;
  // Set once a chunk post fails. It is passed to the run and to the chunk loop, so both append to
  // the same held chunk.
  std::optional<HeldTurnChunk> held;
  // Whether anything reached the outbox; it is reported in the outcome.
  bool queued = false;

  std::vector<log::Field> ids() const {
    return {log::field("turn_id", turn.id), log::field("session_id", turn.session_id)};
  }
  std::vector<log::Field> device_ids() const {
    return {log::field("device_id", device_id), log::field("turn_id", turn.id),
            log::field("session_id", turn.session_id)};
  }
  void warn(std::string_view message, std::string_view detail_text) const {
    auto fields = ids();
    fields.push_back(log::field("detail", log_detail(detail_text)));
    log::warn(message, fields);
  }
  // Uses the runs seam's clock, the same clock that set `started`.
  std::uint64_t elapsed() const { return elapsed_ms(started, seams.runs.now()); }

  // Posts the completion straight away; each caller queues it when this fails.
  DResult<void> post_completion(const CompleteGatewayTurnRequest& completion) {
    return cloud_link::device_authenticated_cloud_call(config, bridge, [&](const std::string& credential) {
      return cloud_link::complete_gateway_turn(config, device_id, turn.id, completion, credential);
    });
  }
  DResult<void> queue_completion(CompleteGatewayTurnRequest completion) {
    cloud_link::CloudOutboxEntry entry{
        cloud_link::OutboxGatewayTurnComplete{now_unix_seconds(), device_id, turn.id, std::move(completion)}};
    // queued is set only after the entry is actually in the outbox, because OV_TRY returns first
    // on failure.
    OV_TRY(cloud_link::queue_cloud_outbox_entry(config.outbox_path, std::move(entry), config.max_outbox_entries));
    queued = true;
    return Ok{};
  }
  // The held chunk goes to the outbox once, before anything that must follow it.
  DResult<void> queue_held_chunk() {
    if (!held) return Ok{};
    OV_TRY(queue_held_turn_chunk(config, device_id, turn.id, *held));
    queued = true;
    return Ok{};
  }
  // Dereferences held, so callers use it only when a chunk is held.
  std::string held_chunk_retry_text() const {
    return log_detail("Gateway turn chunk queued for retry: " + held->post_error);
  }

  // Saves the bridge state, the call's last action.
  DResult<std::optional<CloudGatewayTurnOutcome>> finish(std::string state, std::optional<std::string> last_error) {
    // The new last_error replaces the stored one, so a completed turn (nullopt) clears an earlier
    // error.
    bridge.last_error = std::move(last_error);
    OV_TRY(cloud_link::save_cloud_bridge_state(config.bridge_state_path, bridge));
    return std::optional<CloudGatewayTurnOutcome>(
        CloudGatewayTurnOutcome{turn.id, turn.session_id, std::move(state), streamed_chunks, queued});
  }

  // A failure completion: posted, or queued with the failure-completion retry text.
  DResult<std::optional<std::string>> report_failure(const std::string& detail,
                                                     std::vector<cloud_messages::CompleteGatewayTurnGeneratedFile> files) {
    CompleteGatewayTurnRequest completion;
    completion.content = std::string(kFailureCompletionPrefix) + detail;
    completion.is_final = true;
    completion.generated_files = std::move(files);
    // A completion must not reach the cloud ahead of a held chunk. So both are queued, chunk
    // first, and the returned text names the chunk's post error.
    if (held) {
      OV_TRY(queue_held_chunk());
      warn_completion_behind_chunk();
      OV_TRY(queue_completion(std::move(completion)));
      return std::optional<std::string>(held_chunk_retry_text());
    }
    auto posted = post_completion(completion);
    // On a successful post the detail itself becomes the bridge's last error, since the turn still
    // failed.
    if (posted) return std::optional<std::string>(detail);
    const std::string error = posted.error().display();
    warn("Failed to post cloud gateway turn failure-completion payload; queueing retry", error);
    // A failed post is queued, and the returned text carries both the post error and the root
    // cause.
    OV_TRY(queue_completion(std::move(completion)));
    return std::optional<std::string>(
        log_detail("Gateway turn failure completion queued for retry: " + error + ". Root cause: " + detail));
  }

  void warn_completion_behind_chunk() const {
    warn("Queued cloud gateway turn completion behind its queued chunk", held->post_error);
  }
};

}  // namespace

// Returns an empty outcome when setup is incomplete, the bridge has no device id, or no turn is
// queued. Load and queue errors come back as Err without reaching finish, so the bridge state is
// not saved on those paths.
DResult<std::optional<CloudGatewayTurnOutcome>> process_cloud_gateway_turn_once_blocking(
    const CloudSyncConfig& config, const std::string& state_path, const std::string& setup_root,
    const std::string& ostrel_cli_path, Seconds turn_timeout, const GatewayTurnSeams& seams) {
  using Outcome = std::optional<CloudGatewayTurnOutcome>;
  // 1-3: device state, install plan, bridge state.
  auto bootstrap = load_state(state_path);
  if (!bootstrap) return Err(DaemonError(std::move(bootstrap).error()));
  // A null state means none has been saved yet, and that is treated the same as setup not
  // complete.
  if (!*bootstrap || !(*bootstrap)->setup_complete) return Outcome{};
  auto plan = provisioner::load_install_plan(setup_root);
  if (!plan) return Err(DaemonError::from_provisioner(std::move(plan).error()));
  OV_ASSIGN_OR_RETURN(cloud_link::CloudBridgeState bridge, cloud_link::load_cloud_bridge_state(config.bridge_state_path));
  if (!bridge.device_id) return Outcome{};
  const std::string device_id = *bridge.device_id;

  // 4-5: the claim.
  OV_ASSIGN_OR_RETURN(auto claimed,
                      cloud_link::device_authenticated_cloud_call(config, bridge, [&](const std::string& credential) {
                        return claim_next_gateway_turn(config, device_id, credential, std::nullopt);
                      }));
  // An empty claim (a 204 reply) means nothing is queued for this device.
  if (!claimed) return Outcome{};
  // The claim's turn and the bridge state are moved into the Turn, so later steps must read them
  // through t.
  Turn t{config, seams, std::move(bridge), device_id, std::move(claimed->turn), {}, 0, std::nullopt, false};
  const CloudGatewayTurn& turn = t.turn;
  log::info("Claimed cloud gateway turn for Ostrel execution",
            {log::field("device_id", device_id), log::field("turn_id", turn.id),
             log::field("session_id", turn.session_id),
             log::field("operation_id", claimed->operation_id.value_or("unknown")),
             log::field("profile_id", turn.profile_id), log::field("profile_name", turn.profile_name),
             log::field("model_provider", turn.model_provider), log::field("model_name", turn.model_name),
             log::field("content_chars", utf8_char_count(turn.content))});
  t.started = seams.runs.now();
  const std::string session_id = turn.session_id;

  // 6-7: provider state and the runtime selection.
  std::optional<agent_config::ProviderConfigSyncState> providers;
  // A provider state that fails to load is only a warning. The selection then works from the
  // install plan with no synced providers.
  if (auto loaded = agent_config::load_effective_provider_sync_state(setup_root, ostrel_cli_path,
                                                                     config.request_timeout)) {
    providers = std::move(loaded).value();
  } else {
    t.warn("Unable to load synced provider configuration; falling back to the provisioned runtime provider",
           loaded.error().display());
  }
  auto selection = gateway_turn_runtime_selection(turn, *plan, providers);
  // A provider that is not provisioned ends the turn at once with a failure completion; nothing is
  // run.
  if (!selection) {
    const std::string detail = log_detail("Ostrel chat turn failed: " + selection.error().display());
    t.warn("Rejected cloud gateway turn because the selected provider is not provisioned on the device", detail);
    OV_ASSIGN_OR_RETURN(std::optional<std::string> last_error, t.report_failure(detail, {}));
    return t.finish("failed", std::move(last_error));
  }

  // 8: the session folder before the run.
  GatewaySessionSnapshot before;
  // If this snapshot fails, `before` stays default-constructed, and step 12 compares against that.
  if (auto snap = capture_gateway_session_file_snapshot_for_turn(session_id, seams.paths)) {
    before = std::move(snap).value();
  } else {
    t.warn("Failed to snapshot the session file tree before running Ostrel; generated-file reporting may be incomplete",
           snap.error().display());
  }

  // 9-10: the run on the runs API.
  const RunsApiSettings api = read_runs_api_settings(seams.env);
  // A non-blank approval choice means the claim resumes an approval flow. The run id goes to the
  // run only when it is non-empty.
  const bool carried_choice = non_blank(turn.approval_choice);
  bool approval_flow_active = carried_choice;
  std::optional<std::string> run_id;
  if (turn.ostrel_run_id && !turn.ostrel_run_id->empty()) run_id = turn.ostrel_run_id;
  std::optional<std::string> choice = carried_choice ? turn.approval_choice : std::nullopt;
  // The run shares the bridge state, the chunk count and the held chunk with this turn.
  // Afterwards, approval_flow_active decides whether a failed run is left for retry or falls back
  // to the command line.
  auto run = run_ostrel_chat_via_api_runs(api.base, api.key, turn.content, session_id, selection->model, turn, run_id,
                                          choice, config, device_id, t.bridge, t.streamed_chunks,
                                          approval_flow_active, t.held, seams.runs);

  // 11: what the run gave.
  std::string answer;
  std::optional<std::string> cli_failure;
  // A run that is still waiting for permission gets no completion. Any held chunk is queued, and
  // the turn is reported as pending.
  if (run && run->pending_approval_run_id) {
    log::info("Ostrel API run is still waiting for permission; leaving the gateway turn pending",
              {log::field("device_id", device_id), log::field("turn_id", turn.id),
               log::field("session_id", turn.session_id), log::field("ostrel_run_id", *run->pending_approval_run_id),
               log::field("elapsed_ms", t.elapsed()), log::field("response_chars", run->response_chars)});
    OV_TRY(t.queue_held_chunk());
    return t.finish("pending", t.held ? std::optional<std::string>(t.held_chunk_retry_text()) : std::nullopt);
  }
  if (run) {
    log::info("Ostrel API runs streaming completed for gateway turn",
              {log::field("device_id", device_id), log::field("turn_id", turn.id),
               log::field("session_id", turn.session_id), log::field("profile_id", turn.profile_id),
               log::field("profile_name", turn.profile_name), log::field("model_provider", turn.model_provider),
               log::field("model_name", turn.model_name), log::field("elapsed_ms", t.elapsed()),
               log::field("response_chars", run->response_chars)});
    // The answer's head, all the completion needs: the run streamed every delta and closed
    // with a final chunk, so the chunk step leaves it alone.
    answer = std::move(run->response_text);
  } else if (approval_flow_active) {
    // A failed approval flow is not retried through the command line. The state is "running" when
    // a choice was carried, else "pending", and again no completion is sent.
    const std::string detail = log_detail(run.error().display());
    t.warn("Ostrel approval flow could not finish on this daemon cycle; leaving the run for retry instead of falling "
           "back to CLI",
           run.error().display());
    OV_TRY(t.queue_held_chunk());
    return t.finish(carried_choice ? "running" : "pending", detail);
  } else {
    t.warn("Ostrel API server streaming failed; falling back to CLI subprocess", run.error().display());
    // The fallback shares the bridge state and session paths and is bounded by turn_timeout,
    // counted from t.started.
    auto cli = run_gateway_turn_cli_fallback(turn, device_id, ostrel_cli_path, *selection, turn_timeout, t.started,
                                             config, t.bridge, seams.paths);
    if (cli) {
      answer = std::move(cli).value();
    } else {
      // A fallback failure is only recorded here. It is reported after step 12, so that the
      // failure completion can carry the generated files.
      cli_failure = log_detail("Ostrel chat turn failed: " + cli.error().display());
      t.warn("Ostrel CLI fallback failed while processing queued cloud gateway turn", *cli_failure);
    }
  }

  // 12: the files the turn wrote.
  std::vector<cloud_messages::CompleteGatewayTurnGeneratedFile> files;
  // When the after snapshot fails, files stays empty and the completion lists none.
  if (auto after = capture_gateway_session_file_snapshot_for_turn(session_id, seams.paths)) {
    files = build_gateway_turn_generated_files(session_id, before, *after);
  } else {
    t.warn("Failed to snapshot the session file tree after running Ostrel; generated-file reporting may be incomplete",
           after.error().display());
  }

  // A failed command-line run is a failed turn: one failure completion with the files.
  if (cli_failure) {
    // This is the only failure completion that carries generated files; the selection failure
    // sends none.
    OV_ASSIGN_OR_RETURN(std::optional<std::string> last_error, t.report_failure(*cli_failure, std::move(files)));
    return t.finish("failed", std::move(last_error));
  }

  // 13: the command-line answer in chunks, unless the run streamed the turn already.
  if (t.streamed_chunks != 0) {
    // Chunks that were already streamed are not sent again; the completion still carries the
    // answer's head.
    log::debug("Streaming path already posted chunks; skipping re-split",
               {log::field("device_id", device_id), log::field("turn_id", turn.id),
                log::field("session_id", turn.session_id), log::field("streamed_chunks", t.streamed_chunks)});
  } else {
    // An empty answer yields no pieces, so no chunk is sent and the completion carries everything.
    // Sequences count up from 0, and only the last piece is final.
    const std::vector<std::string> pieces = split_answer_into_chunks(answer);
    auto fields = t.device_ids();
    fields.push_back(log::field("chunk_count", pieces.size()));
    log::info("Streaming cloud gateway turn chunks (CLI fallback)", fields);
    TurnChunkTarget target{config, t.bridge, device_id, turn.id, t.held};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const bool is_final = i + 1 == pieces.size();
      const auto sequence = static_cast<std::int32_t>(i);
      auto piece_fields = t.device_ids();
      piece_fields.push_back(log::field("sequence", sequence));
      piece_fields.push_back(log::field("is_final", is_final));
      // Only Posted adds to streamed_chunks. After the first Held, every later piece comes back as
      // Joined and is logged no further.
      switch (send_turn_chunk(target, {pieces[i], sequence, is_final})) {
        case ChunkDelivery::Posted:
          piece_fields.push_back(log::field("chunk_chars", utf8_char_count(pieces[i])));
          log::debug("Cloud gateway turn chunk posted", piece_fields);
          ++t.streamed_chunks;
          break;
        case ChunkDelivery::Held:
          piece_fields.push_back(log::field("detail", log_detail(t.held->post_error)));
          log::warn("Cloud gateway turn chunk write failed; queueing outbox retry", piece_fields);
          break;
        case ChunkDelivery::Joined:
          break;
      }
    }
  }

  // 14: the completion, queued behind a held chunk.
  CompleteGatewayTurnRequest completion;
  // The completion holds at most kGatewayCompletionChars of the answer, because the full text
  // travels in the chunks.
  completion.content = truncate_text(answer, kGatewayCompletionChars);
  completion.is_final = true;
  completion.generated_files = std::move(files);
  // With a held chunk, the completion is queued behind it, and the turn is reported as running
  // instead of completed.
  if (t.held) {
    OV_TRY(t.queue_held_chunk());
    t.warn_completion_behind_chunk();
    OV_TRY(t.queue_completion(std::move(completion)));
    return t.finish("running", t.held_chunk_retry_text());
  }
  auto posted = t.post_completion(completion);
  if (posted) {
    auto fields = t.device_ids();
    fields.push_back(log::field("streamed_chunks", t.streamed_chunks));
    fields.push_back(log::field("elapsed_ms", t.elapsed()));
    log::info("Completed cloud gateway turn and posted terminal status", fields);
    // Only a completion that is actually posted clears the bridge's last error and reports
    // "completed".
    return t.finish("completed", std::nullopt);
  }
  const std::string error = posted.error().display();
  auto fields = t.device_ids();
  fields.push_back(log::field("detail", log_detail(error)));
  log::warn("Failed to post cloud gateway turn completion payload; queueing retry", fields);
  // A failed completion post is queued for replay, and the turn stays "running" with the post
  // error as its last error.
  OV_TRY(t.queue_completion(std::move(completion)));
  return t.finish("running", log_detail("Gateway turn completion queued for retry: " + error));
}

// Calls the blocking form with its seams argument left at that function's default.
DResult<std::optional<CloudGatewayTurnOutcome>> process_cloud_gateway_turn_once(
    const CloudSyncConfig& cloud, const std::string& state_path, const std::string& setup_root,
    const std::string& ostrel_cli_path, Seconds gateway_turn_timeout) {
  return process_cloud_gateway_turn_once_blocking(cloud, state_path, setup_root, ostrel_cli_path,
                                                  gateway_turn_timeout);
}

}  // namespace ov::gateway

/*
 * Serves a fake runs API through one FakeCloud handler for every target under "/v1/runs", with the
 * test and that handler sharing one State. A POST to /v1/runs records its body and answers with
 * the next queued start reply, or creates "run-N" from the next unassigned Run. A GET of
 * /v1/runs/{id}/events streams that run's chunks as server-sent events. A POST to
 * /v1/runs/{id}/approval records an approval and wakes any stream paused after an approval.request
 * chunk. The destructor sets `stopping` before releasing the server so that paused streams stop
 * waiting.
 */
#include "support/fake_runs_api.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

namespace ov::test {

// The handler captures this by shared_ptr, and every field is read or written only under `mu`.
// `changed` is signalled when an approval arrives or when `stopping` is set.
struct FakeRunsApi::State {
  std::string key;
  std::mutex mu;
  std::condition_variable changed;
  bool stopping = false;
  // Only starts answered by default take a number, so a queued start reply does not use up an id.
  int next_run = 1;
  // Handed to starts first-in, first-out; once empty, a start gets a default Run.
  std::deque<Run> unassigned;
  std::map<std::string, Run> runs;
  std::deque<FakeReply> start_replies;
  std::vector<std::string> start_bodies;
  std::vector<Approval> approvals;
  std::vector<std::string> subscriptions;
  std::vector<std::string> rejections;

  // Counts the approvals recorded for one run; a stream takes this as its baseline so earlier
  // approvals do not release its pauses.
  std::size_t approvals_for(const std::string& run_id) const {
    std::size_t n = 0;
    for (const auto& a : approvals) n += a.run_id == run_id ? 1 : 0;
    return n;
  }
};

namespace {

// Turns each "%XY" into one byte ("run%2D1" gives "run-1"); a '%' with fewer than two characters
// after it is kept as is.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Why the request's headers are not what the runtime's client sends, or "".
std::string header_problem(const RecordedRequest& req, const std::string& key,
                           const std::vector<std::string>& expected_order) {
  // A missing header yields an empty optional, which never equals the expected value, so it fails
  // here too.
  if (req.header("Authorization") != "Bearer " + key) return "bad or missing bearer key";
  // header_names leaves out Host, Content-Length, Accept-Encoding and Connection, so only the
  // three listed names may appear, in that order.
  if (req.header_names() != expected_order) {
    std::string seen;
    for (const auto& n : req.header_names()) seen += n + ",";
    return "headers out of order: " + seen;
  }
  return "";
}

FakeReply text_reply(int status, std::string body) { return FakeReply{status, std::move(body), "text/plain", {}, {}, {}}; }

bool is_approval_request(const std::string& chunk) { return chunk.find("\"approval.request\"") != std::string::npos; }

}  // namespace

FakeRunsApi::FakeRunsApi(std::string key) : state_(std::make_shared<State>()), server_(std::make_unique<FakeCloud>()) {
  state_->key = std::move(key);
  std::shared_ptr<State> st = state_;
  // Runs under `mu` while it chooses a reply; the lock is released on return, before streaming,
  // and after_chunk takes it again per chunk.
  server_->set_handler("/v1/runs*", [st](const RecordedRequest& req) -> FakeReply {
    std::unique_lock lock(st->mu);
    const std::string target = req.target;
    const bool is_start = req.method == "POST" && target == "/v1/runs";
    const bool is_events = req.method == "GET" && target.size() > 8 && target.ends_with("/events");
    const bool is_approval = req.method == "POST" && target.ends_with("/approval");
    std::vector<std::string> order = is_events ? std::vector<std::string>{"Authorization", "Accept", "User-Agent"}
                                               : std::vector<std::string>{"Authorization", "Content-Type", "User-Agent"};
    // A refused request records only its rejection: it is not counted as a start, approval or
    // subscription.
    if (std::string why = header_problem(req, st->key, order); !why.empty()) {
      st->rejections.push_back(target + ": " + why);
      return text_reply(401, why);
    }
    if (is_start) {
      st->start_bodies.push_back(req.body);
      if (!st->start_replies.empty()) {
        FakeReply r = std::move(st->start_replies.front());
        st->start_replies.pop_front();
        return r;
      }
      std::string id = "run-" + std::to_string(st->next_run++);
      Run run;
      if (!st->unassigned.empty()) {
        run = std::move(st->unassigned.front());
        st->unassigned.pop_front();
      }
      st->runs[id] = std::move(run);
      return FakeReply{200, nlohmann::json{{"run_id", id}}.dump(), "application/json", {}, {}, {}};
    }
    const std::string prefix = "/v1/runs/";
    if (!target.starts_with(prefix) || !(is_events || is_approval)) return text_reply(404, "not found");
    const std::string tail = is_events ? "/events" : "/approval";
    // Takes the text between "/v1/runs/" and the tail, e.g. "run%2D1" from
    // "/v1/runs/run%2D1/events", then decodes it.
    const std::string run_id =
        percent_decode(std::string_view(target).substr(prefix.size(), target.size() - prefix.size() - tail.size()));
    auto it = st->runs.find(run_id);
    if (it == st->runs.end()) return text_reply(404, "run not found");
    if (is_approval) {
      st->approvals.push_back({run_id, req.body});
      st->changed.notify_all();
      return FakeReply{200, "{\"ok\":true}", "application/json", {}, {}, {}};
    }
    st->subscriptions.push_back(run_id);
    const Run& run = it->second;
    // A non-200 events status answers plainly with `events_body` and no stream.
    if (run.events_status != 200) return text_reply(run.events_status, run.events_body);
    FakeReply reply{200, "", "text/event-stream", {{"Cache-Control", "no-cache"}}, run.chunks, run.chunk_delay};
    // A chunk_source run gets neither approval pauses nor the end stall.
    if (run.chunk_source) {
      reply.chunk_source = run.chunk_source;
      return reply;
    }
    const std::size_t base = st->approvals_for(run_id);
    // Shared so that every copy of the callback counts the same approval requests.
    auto asked = std::make_shared<std::size_t>(0);
    auto chunks = run.chunks;
    auto stall = run.stall_at_end;
    // After an approval.request chunk, waits up to 30 s until the run has one new approval per
    // such chunk; e.g. with base 1, the second request waits for 3 approvals in all. After the
    // last chunk, a positive `stall_at_end` holds the stream open that long unless stopping.
    reply.after_chunk = [st, run_id, base, asked, chunks, stall](std::size_t i) {
      std::unique_lock held(st->mu);
      if (i < chunks.size() && is_approval_request(chunks[i])) {
        ++*asked;
        st->changed.wait_for(held, std::chrono::seconds(30),
                             [&] { return st->stopping || st->approvals_for(run_id) >= base + *asked; });
      }
      if (i + 1 >= chunks.size() && stall.count() > 0) {
        st->changed.wait_for(held, stall, [&] { return st->stopping; });
      }
    };
    return reply;
  });
}

// Sets `stopping` under the lock, then notifies, so callbacks waiting in after_chunk return before
// the server is released.
FakeRunsApi::~FakeRunsApi() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  server_.reset();
}

std::string FakeRunsApi::base_url() const { return server_->base_url(); }
int FakeRunsApi::port() const { return server_->port(); }
const std::string& FakeRunsApi::key() const { return state_->key; }

// One server-sent event: a data line ended by a blank line.
std::string FakeRunsApi::event(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }
std::string FakeRunsApi::delta(std::string_view text) {
  return event(nlohmann::json{{"event", "message.delta"}, {"delta", std::string(text)}}.dump());
}
std::string FakeRunsApi::completed(std::string_view output) {
  nlohmann::json j{{"event", "run.completed"}};
  // An empty output leaves the key out entirely.
  if (!output.empty()) j["output"] = std::string(output);
  return event(j.dump());
}
std::string FakeRunsApi::failed(std::string_view error) {
  return event(nlohmann::json{{"event", "run.failed"}, {"error", std::string(error)}}.dump());
}
std::string FakeRunsApi::approval_request(std::string_view reason, const std::vector<std::string>& choices) {
  return event(nlohmann::json{{"event", "approval.request"}, {"reason", std::string(reason)}, {"choices", choices}}.dump());
}

void FakeRunsApi::add_run(Run run) {
  std::lock_guard lock(state_->mu);
  state_->unassigned.push_back(std::move(run));
}
void FakeRunsApi::add_run(std::vector<std::string> chunks) {
  Run run;
  run.chunks = std::move(chunks);
  add_run(std::move(run));
}
// Creates or replaces a run under a chosen id without a start request.
void FakeRunsApi::set_run(std::string run_id, Run run) {
  std::lock_guard lock(state_->mu);
  state_->runs[std::move(run_id)] = std::move(run);
}
// Afterwards, events and approval requests for this id are answered 404.
void FakeRunsApi::remove_run(const std::string& run_id) {
  std::lock_guard lock(state_->mu);
  state_->runs.erase(run_id);
}
void FakeRunsApi::queue_start_reply(FakeReply reply) {
  std::lock_guard lock(state_->mu);
  state_->start_replies.push_back(std::move(reply));
}

std::vector<std::string> FakeRunsApi::start_bodies() const {
  std::lock_guard lock(state_->mu);
  return state_->start_bodies;
}
std::vector<FakeRunsApi::Approval> FakeRunsApi::approvals() const {
  std::lock_guard lock(state_->mu);
  return state_->approvals;
}
std::vector<std::string> FakeRunsApi::subscriptions() const {
  std::lock_guard lock(state_->mu);
  return state_->subscriptions;
}
std::vector<RecordedRequest> FakeRunsApi::requests() const { return server_->requests(); }
std::vector<std::string> FakeRunsApi::rejections() const {
  std::lock_guard lock(state_->mu);
  return state_->rejections;
}

}  // namespace ov::test

// A loopback stand-in for the agent runtime's runs API, on the fake cloud's server.
//
//   ov::test::FakeRunsApi api;                        // 127.0.0.1, a free port
//   api.add_run({FakeRunsApi::delta("Hel"), FakeRunsApi::delta("lo"), FakeRunsApi::completed()});
//   ... the code under test with base api.base_url() and key api.key() ...
//   EXPECT_EQ(api.start_bodies().at(0), "{\"input\":\"hi\",\"timeout\":180}");
//
// What it serves:
// - POST /v1/runs: the next queued start reply (`queue_start_reply`) when there is one, else
//   {"run_id":"run-N"} (N counting from 1) with the next script of `add_run` (an empty
//   stream when none is left).
// - GET /v1/runs/{id}/events: the script of that run, each element written as one chunk of
//   the chunked reply. After an element that holds an "approval.request" the stream waits
//   (up to 30 s) for the next approval POST to that run. `set_run` scripts a run id the fake
//   did not start (a resumed run); `remove_run` makes its events 404.
// - POST /v1/runs/{id}/approval: records the choice and lets a held stream go on.
// Each request must carry "Authorization: Bearer {key}" and its headers in the order the
// runtime's client sends them (start and approval: Authorization, Content-Type, User-Agent;
// events: Authorization, Accept, User-Agent); a request that does not is answered 401 and
// its reason kept in `rejections`. Ids in paths are percent-decoded. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_cloud.hpp"

namespace ov::test {

class FakeRunsApi {
 public:
  struct Run {
    std::vector<std::string> chunks;
    std::chrono::milliseconds chunk_delay{0};
    // Kept open this long after the last chunk (a stalled stream).
    std::chrono::milliseconds stall_at_end{0};
    int events_status = 200;
    std::string events_body;
    // Instead of `chunks`: the stream made while it is written, chunk i what this gives
    // until it gives none (a runaway runtime); no approval waits, no stall.
    std::function<std::optional<std::string>(std::size_t i)> chunk_source{};
  };

  struct Approval {
    std::string run_id;
    std::string body;
  };

  explicit FakeRunsApi(std::string key = "MoonSaltKite482%");
  ~FakeRunsApi();
  FakeRunsApi(const FakeRunsApi&) = delete;
  FakeRunsApi& operator=(const FakeRunsApi&) = delete;

  std::string base_url() const;
  int port() const;
  const std::string& key() const;

  // One "data: {json}\n\n" event; the helpers write the usual events.
  static std::string event(std::string_view json);
  static std::string delta(std::string_view text);
  static std::string completed(std::string_view output = "");
  static std::string failed(std::string_view error);
  static std::string approval_request(std::string_view reason, const std::vector<std::string>& choices);

  void add_run(Run run);
  void add_run(std::vector<std::string> chunks);
  void set_run(std::string run_id, Run run);
  void remove_run(const std::string& run_id);
  void queue_start_reply(FakeReply reply);

  // The bodies of the start requests, in order.
  std::vector<std::string> start_bodies() const;
  std::vector<Approval> approvals() const;
  // Run ids whose events were asked for, in order.
  std::vector<std::string> subscriptions() const;
  std::vector<RecordedRequest> requests() const;
  std::vector<std::string> rejections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<FakeCloud> server_;
};

}  // namespace ov::test

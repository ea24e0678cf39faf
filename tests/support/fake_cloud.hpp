// A loopback stand-in for the cloud device API, for integration tests and the demo.
//
//   ov::test::FakeCloud cloud;                       // listens on 127.0.0.1, a free port
//   config.api_base_url = cloud.base_url();          // "http://127.0.0.1:PORT"
//   cloud.accept_credential("cred-1");               // or let the exchange issue one
//   cloud.fail("/api/v1/devices/device-1/telemetry", 401);   // the next one gets 401
//   ... run the code under test ...
//   EXPECT_EQ(cloud.count("/api/v1/devices/device-1/telemetry"), 2u);
//   EXPECT_TRUE(cloud.requests()[0].rejection.empty());
//
// What it serves (every request is recorded first, in arrival order):
// - POST /api/v1/devices/register: needs the header set Accept, Content-Type,
//   X-Yelt-Prototype-Access, User-Agent in that order and the configured access key (else
//   401); replies with a registration record naming `device_id()`, `claim_token()` and
//   `exchange_path()` (the device name echoes the request's).
// - POST `exchange_path()`: needs Accept, Content-Type, User-Agent and the body
//   {"claimToken": ...} with the configured token (else 403); issues a new credential
//   ("device-credential-1", "-2", ... or the next of `queue_credential`) and accepts it
//   from then on.
// - Every other POST under /api/v1/devices/: a signed device call. The fake checks the
//   header names and their order (transport headers Host, Content-Length, Accept-Encoding
//   and Connection aside; an "Expect" header is refused), the fixed header values, that the
//   credential is one it accepts, the nonce (32 lower-case hex, never reused), the timestamp
//   (decimal, within 300 s of now), and the HMAC-SHA-256 signature over
//   "POST\n{target}\n{SHA-256 of the body}\n{nonce}\n{timestamp}" recomputed here. A failed
//   check is answered 401 with the reason as body and kept in `rejection`.
//   Default replies after the checks: ".../claim-next" 204; ".../telemetry" a telemetry
//   acknowledgement (queued counts from `set_queued_counts`); ".../jobs/{id}/device-status"
//   a remote job echoing the reported state and summary; ".../support-bundles/ingest"
//   {"accepted":true}; anything else 204.
// - Any other target: only what `set_reply`/`set_handler` give it, else 404.
//
// Scripting. A target is an exact request target as sent (percent-encoding kept), or a
// prefix ending in "*" ("*" alone matches everything). Faults are consumed in the order
// they were added, each for `times` matching requests: a delay runs before anything else,
// a dropped connection closes the socket without a reply, a status fault answers after the
// checks above (so a bad signature still shows in `rejection`). Replies set with
// `set_reply`/`set_handler` replace the default reply of a target and stay in place.
// `queue_reply` adds to a first-in, first-out list of replies for a target: while it holds
// any, the next matching request (after the checks and status faults) takes the oldest;
// once empty, the target's handler or default reply answers again.
// Every method is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov::test {

struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};  // added to the reply
  // When not empty the body is sent with chunked transfer coding, one chunk each, with
  // `chunk_delay` before every chunk but the first (for streaming readers).
  std::vector<std::string> chunks{};
  std::chrono::milliseconds chunk_delay{0};
  // Called on the server's thread after chunk i was written, outside the fake's lock; it may
  // block to hold the stream open (a run waiting for its approval).
  std::function<void(std::size_t i)> after_chunk{};
  // Instead of `chunks`: chunk i is what this gives for i = 0, 1, 2, ... until it gives none,
  // made while the reply is written (a stream too long to hold in memory).
  std::function<std::optional<std::string>(std::size_t i)> chunk_source{};
};

struct RecordedRequest {
  std::string method;
  std::string target;  // exactly as on the request line
  // In the order received; each value exactly as sent after the one space that follows
  // the colon (a credential's own surrounding spaces are kept).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // "register", "exchange", "signed" or "other".
  std::string kind;
  // Why the fake refused the request ("" when its checks passed).
  std::string rejection;
  // The status answered; 0 when the connection was dropped.
  int status = 0;

  std::optional<std::string> header(std::string_view name) const;
  // Header names in order, without the transport's own (Host, Content-Length,
  // Accept-Encoding, Connection).
  std::vector<std::string> header_names() const;
};

class FakeCloud {
 public:
  // Listens on 127.0.0.1; port 0 picks a free one.
  explicit FakeCloud(int port = 0);
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  int port() const;
  std::string base_url() const;

  // Identity handed out by registration and exchange.
  void set_access_key(std::string key);
  void set_device_id(std::string id);
  void set_claim_token(std::string token);
  void set_exchange_path(std::string path_or_url);
  std::string device_id() const;
  std::string claim_token() const;
  std::string exchange_path() const;
  // "/api/v1/devices/" + device id + suffix (no encoding: for plain test ids).
  std::string device_path(std::string_view suffix) const;

  // Credentials accepted on signed calls.
  void accept_credential(std::string credential);
  void revoke_credentials();
  // The next exchange issues this credential instead of a generated one.
  void queue_credential(std::string credential);
  std::vector<std::string> issued_credentials() const;
  void set_queued_counts(unsigned jobs, unsigned turns);

  void set_reply(std::string target, FakeReply reply);
  void set_handler(std::string target, std::function<FakeReply(const RecordedRequest&)> handler);
  void queue_reply(std::string target, FakeReply reply);

  void fail(std::string target, int status, int times = 1, std::string body = "");
  void delay(std::string target, std::chrono::milliseconds how_long, int times = 1);
  void drop_connection(std::string target, int times = 1);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view target) const;
  std::size_t count(std::string_view target) const;
  void clear_log();
  // Called with every request once it has been answered (the demo prints them).
  void set_observer(std::function<void(const RecordedRequest&)> observer);

  struct State;

 private:
  struct Runner;
  std::shared_ptr<State> state_;
  std::unique_ptr<Runner> runner_;
};

}  // namespace ov::test

#include "support/fake_cloud.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/request_head.hpp"

namespace ov::test {

namespace {

// Lowercases ASCII only and leaves other bytes unchanged. Header names are compared
// case-insensitively through this function.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// These names are left out of header_names, so the exact header-set checks below ignore them.
bool is_transport_header(std::string_view name) {
  auto n = lower(name);
  return n == "host" || n == "content-length" || n == "accept-encoding" || n == "connection";
}

bool target_matches(const std::string& pattern, const std::string& target) {
  if (!pattern.empty() && pattern.back() == '*') {
    return target.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  }
  return pattern == target;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Emits two digits per byte, high nibble first. For example, byte 0xA5 becomes "A5", or "a5" when
// `upper` is false.
std::string hex(const unsigned char* p, size_t n, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// An empty string passes, so callers check the length separately.
bool all_of_chars(std::string_view s, std::string_view allowed) {
  return std::all_of(s.begin(), s.end(), [&](char c) { return allowed.find(c) != std::string_view::npos; });
}

std::string trim_spaces(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The signed message is "POST", the target, the uppercase hex SHA-256 of the body, the nonce and
// the timestamp, joined with newlines. The HMAC-SHA256 key is the credential with surrounding
// whitespace trimmed. The result is 64 uppercase hex characters, which is the format check_signed
// demands.
std::string expected_signature(const std::string& credential, const std::string& target, const std::string& body,
                               const std::string& nonce, const std::string& timestamp) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
  std::string message = "POST\n" + target + "\n" + hex(digest, sizeof digest, true) + "\n" + nonce + "\n" + timestamp;
  std::string key = trim_spaces(credential);
  unsigned char tag[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), tag, &len);
  return hex(tag, len, true);
}

// One connection's socket, recording every byte read so that the handler can see the
// request head exactly as sent (cpp-httplib keeps headers sorted by name).
class RecordingStream : public httplib::Stream {
 public:
  // Does not own the socket; process_and_close_socket closes it.
  explicit RecordingStream(int sock) : sock_(sock) {}

  bool is_readable() const override { return wait(POLLIN); }
  // Once a request is dropped, writes fail, so the library cannot send a response on that
  // connection.
  bool is_writable() const override { return !dropped && wait(POLLOUT); }
  // Every received byte, body included, is appended to raw. parse_raw_request_head later reads the
  // request head from it.
  ssize_t read(char* ptr, size_t size) override {
    if (!wait(POLLIN)) return -1;
    ssize_t n;
    do {
      n = ::recv(sock_, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) raw.append(ptr, static_cast<size_t>(n));
    return n;
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (dropped) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  // Reports fixed addresses rather than the real peer.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  socket_t socket() const override { return sock_; }

  std::string raw;
  bool dropped = false;

 private:
  // Waits up to 10 s. A timeout or a poll error yields false, which makes read return -1.
  bool wait(short events) const {
    pollfd p{sock_, events, 0};
    int r;
    do {
      r = ::poll(&p, 1, 10000);
    } while (r < 0 && errno == EINTR);
    return r > 0;
  }
  int sock_;
};

// Set and cleared around process_request on the connection's own thread, so serve, which is called
// from inside process_request, finds the stream for its own connection.
thread_local RecordingStream* current_stream = nullptr;

}  // namespace

// Shared through shared_ptr by FakeCloud and Server. Every field is guarded by mu.
struct FakeCloud::State {
  struct Fault {
    enum Kind { Status, Delay, Drop } kind;
    std::string target;
    // Number of matching requests this fault still affects. A fault left at 0 stays in the vector
    // but never fires again.
    int remaining;
    int status = 0;
    std::string body;
    std::chrono::milliseconds how_long{0};
  };

  mutable std::mutex mu;
  std::string access_key = "test-access-key";
  std::string device_id = "device-1";
  std::string claim_token = "claim-token-1";
  // When unset, the path is derived from device_id, e.g.
  // "/api/v1/devices/device-1/credential/exchange".
  std::optional<std::string> exchange_path;
  // Credentials that signed requests may carry. Each credential issued by an exchange is added
  // here.
  std::set<std::string> accepted;
  std::deque<std::string> queued_credentials;
  std::vector<std::string> issued;
  // Every nonce that has passed all signature checks. A repeat is refused.
  std::set<std::string> nonces;
  unsigned queued_jobs = 0;
  unsigned queued_turns = 0;
  // Appended in call order and searched newest first, so a later handler for the same pattern
  // overrides an earlier one.
  std::vector<std::pair<std::string, std::function<FakeReply(const RecordedRequest&)>>> handlers;
  // One FIFO per pattern string, filled by queue_reply.
  std::vector<std::pair<std::string, std::deque<FakeReply>>> queued_replies;
  std::vector<Fault> faults;
  std::vector<RecordedRequest> log;
  std::function<void(const RecordedRequest&)> observer;

  // Callers hold mu: FakeCloud::exchange_path locks it, and handle runs under serve's lock.
  std::string exchange_path_locked() const {
    return exchange_path ? *exchange_path : "/api/v1/devices/" + device_id + "/credential/exchange";
  }

  // The first live fault of `kind` for `target`, consumed.
  std::optional<Fault> take_fault(Fault::Kind kind, const std::string& target) {
    // Scans in insertion order and returns a copy of the fault after spending one use.
    for (auto& f : faults) {
      if (f.kind == kind && f.remaining > 0 && target_matches(f.target, target)) {
        --f.remaining;
        return f;
      }
    }
    return std::nullopt;
  }

  FakeReply handle(RecordedRequest& rec);
  FakeReply check_register(RecordedRequest& rec);
  FakeReply check_exchange(RecordedRequest& rec);
  std::optional<FakeReply> check_signed(RecordedRequest& rec);
  FakeReply default_signed_reply(const RecordedRequest& rec);
};

namespace {

// The reason becomes the reply body as well. handle detects a refusal by a non-empty
// rec.rejection.
FakeReply refuse(RecordedRequest& rec, int status, std::string why) {
  rec.rejection = why;
  return FakeReply{status, std::move(why), "text/plain", {}, {}, {}};
}

std::string json_reply(const nlohmann::json& j) { return j.dump(); }

}  // namespace

FakeReply FakeCloud::State::check_register(RecordedRequest& rec) {
  std::vector<std::string> expected{"Accept", "Content-Type", "X-Yelt-Prototype-Access", "User-Agent"};
  // Compared in order, so a missing, extra or reordered header is refused.
  if (rec.header_names() != expected) return refuse(rec, 400, "unexpected registration header set");
  if (rec.header("Accept") != "application/json" || rec.header("Content-Type") != "application/json") {
    return refuse(rec, 400, "registration must send and accept JSON");
  }
  if (rec.header("X-Yelt-Prototype-Access") != access_key) return refuse(rec, 401, "unknown prototype access key");
  // Parsing without exceptions turns malformed JSON into a discarded value, which fails is_object.
  auto body = nlohmann::json::parse(rec.body, nullptr, false);
  if (!body.is_object() || !body.contains("serialNumber")) return refuse(rec, 400, "registration body is not a device");
  std::string name = body.value("deviceName", std::string("fake-device"));
  return FakeReply{200,
                   json_reply({{"deviceId", device_id},
                               {"deviceName", name},
                               {"claimCode", "CLAIM-1234"},
                               {"claimState", "pending"},
                               {"registeredAtIso", "2026-01-01T00:00:00Z"},
                               {"claimToken", claim_token},
                               {"credentialExchangePath", exchange_path_locked()}}),
                   "application/json", {}, {}, {}};
}

FakeReply FakeCloud::State::check_exchange(RecordedRequest& rec) {
  std::vector<std::string> expected{"Accept", "Content-Type", "User-Agent"};
  if (rec.header_names() != expected) return refuse(rec, 400, "unexpected exchange header set");
  auto body = nlohmann::json::parse(rec.body, nullptr, false);
  // The body must have exactly one key.
  if (!body.is_object() || body.size() != 1 || !body.contains("claimToken") || !body["claimToken"].is_string()) {
    return refuse(rec, 400, "exchange body must be {\"claimToken\": ...}");
  }
  if (body["claimToken"].get<std::string>() != claim_token) return refuse(rec, 403, "unknown claim token");
  std::string credential;
  // Queued credentials are handed out first, in FIFO order. Otherwise N is the count issued so far
  // plus one, so after two queued credentials have been issued, the next generated one is
  // "device-credential-3".
  if (!queued_credentials.empty()) {
    credential = queued_credentials.front();
    queued_credentials.pop_front();
  } else {
    credential = "device-credential-" + std::to_string(issued.size() + 1);
  }
  issued.push_back(credential);
  accepted.insert(credential);
  return FakeReply{200,
                   json_reply({{"deviceId", device_id},
                               {"deviceCredential", credential},
                               {"credentialHeaderName", "X-Yelt-Device-Credential"},
                               {"issuedAtIso", "2026-01-01T00:00:00Z"}}),
                   "application/json", {}, {}, {}};
}

// Returns nullopt when the request passes and a refusal otherwise. The nonce is recorded only
// after every other check passes, so a refused request does not use up its nonce.
std::optional<FakeReply> FakeCloud::State::check_signed(RecordedRequest& rec) {
  std::vector<std::string> expected{"Accept",
                                    "Content-Type",
                                    "X-Yelt-Device-Credential",
                                    "X-Yelt-Device-Signature",
                                    "X-Yelt-Device-Nonce",
                                    "X-Yelt-Device-Timestamp",
                                    "User-Agent"};
  if (rec.header_names() != expected) return refuse(rec, 401, "unexpected signed header set");
  if (rec.header("Accept") != "application/json" || rec.header("Content-Type") != "application/json" ||
      rec.header("User-Agent") != "yelt-ov-daemon/0.1.0") {
    return refuse(rec, 401, "unexpected fixed header value");
  }
  // The exact header-set check above ensures that all four of these headers are present.
  std::string credential = *rec.header("X-Yelt-Device-Credential");
  std::string signature = *rec.header("X-Yelt-Device-Signature");
  std::string nonce = *rec.header("X-Yelt-Device-Nonce");
  std::string timestamp = *rec.header("X-Yelt-Device-Timestamp");
  if (nonce.size() != 32 || !all_of_chars(nonce, "0123456789abcdef")) return refuse(rec, 401, "malformed nonce");
  // Plain decimal with no leading zero, at most 18 digits, so std::stoll cannot overflow. 18 nines
  // is below the long long limit of about 9.22e18.
  if (timestamp.empty() || !all_of_chars(timestamp, "0123456789") || (timestamp.size() > 1 && timestamp[0] == '0') ||
      timestamp.size() > 18) {
    return refuse(rec, 401, "malformed timestamp");
  }
  long long now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  // Accepts up to 300 s of skew in either direction from this machine's clock.
  if (std::llabs(std::stoll(timestamp) - now) > 300) return refuse(rec, 401, "stale timestamp");
  // An HMAC-SHA256 tag is 32 bytes, which is 64 uppercase hex digits.
  if (signature.size() != 64 || !all_of_chars(signature, "0123456789ABCDEF")) {
    return refuse(rec, 401, "malformed signature");
  }
  if (!accepted.count(credential)) return refuse(rec, 401, "unknown device credential");
  if (signature != expected_signature(credential, rec.target, rec.body, nonce, timestamp)) {
    return refuse(rec, 401, "bad signature");
  }
  if (!nonces.insert(nonce).second) return refuse(rec, 401, "nonce reused");
  return std::nullopt;
}

FakeReply FakeCloud::State::default_signed_reply(const RecordedRequest& rec) {
  const std::string& t = rec.target;
  if (ends_with(t, "/claim-next")) return FakeReply{204, "", "application/json", {}, {}, {}};
  // Only the replies that echo the request read its body (file completions carry 70 MB).
  const bool echoes = ends_with(t, "/telemetry") || ends_with(t, "/device-status");
  // Bodies of other targets are never parsed, and body stays JSON null.
  auto body = echoes ? nlohmann::json::parse(rec.body, nullptr, false) : nlohmann::json();
  if (ends_with(t, "/telemetry")) {
    std::string health = body.is_object() && body.contains("health") && body["health"].is_string()
                             ? body["health"].get<std::string>()
                             : "healthy";
    return FakeReply{200,
                     json_reply({{"deviceId", device_id},
                                 {"acceptedAtIso", "2026-01-01T00:00:00Z"},
                                 {"latestHealth", health},
                                 {"queuedJobCount", queued_jobs},
                                 {"queuedTurnCount", queued_turns}}),
                     "application/json", {}, {}, {}};
  }
  if (ends_with(t, "/device-status")) {
    auto jobs = t.find("/jobs/");
    // Takes the text between "/jobs/" and the trailing 14-character "/device-status". For example,
    // "/api/v1/devices/d/jobs/j7/device-status" gives "j7".
    std::string job_id = jobs == std::string::npos ? "" : t.substr(jobs + 6, t.size() - jobs - 6 - 14);
    nlohmann::json job{{"id", job_id},
                       {"deviceId", device_id},
                       {"actionKind", "restart-daemon"},
                       {"state", body.is_object() ? body.value("state", "") : ""},
                       {"progressPercent", body.is_object() ? body.value("progressPercent", 0) : 0},
                       {"createdAtIso", "2026-01-01T00:00:00Z"},
                       {"updatedAtIso", "2026-01-01T00:00:00Z"},
                       {"summary", body.is_object() ? body.value("summary", "") : ""}};
    return FakeReply{200, json_reply(job), "application/json", {}, {}, {}};
  }
  if (ends_with(t, "/support-bundles/ingest")) {
    return FakeReply{200, "{\"accepted\":true}", "application/json", {}, {}, {}};
  }
  return FakeReply{204, "", "application/json", {}, {}, {}};
}

FakeReply FakeCloud::State::handle(RecordedRequest& rec) {
  const std::string exchange = exchange_path_locked();
  std::string exchange_target_path = exchange;
  if (auto scheme = exchange.find("://"); scheme != std::string::npos) {
    auto slash = exchange.find('/', scheme + 3);
    exchange_target_path = slash == std::string::npos ? "/" : exchange.substr(slash);
  }
  const bool exchange_target = rec.target == exchange_target_path;
  // Registration is tested first. Any method other than POST falls into "other" and gets no
  // validation.
  if (rec.method == "POST" && rec.target == "/api/v1/devices/register") {
    rec.kind = "register";
  } else if (rec.method == "POST" && exchange_target) {
    rec.kind = "exchange";
  } else if (rec.method == "POST" && rec.target.starts_with("/api/v1/devices/")) {
    rec.kind = "signed";
  } else {
    rec.kind = "other";
  }

  std::optional<FakeReply> checked;
  if (rec.kind == "register") {
    FakeReply r = check_register(rec);
    if (!rec.rejection.empty()) return r;
    checked = std::move(r);
  } else if (rec.kind == "exchange") {
    // Scripted refusals come before the exchange so that no credential is issued.
    if (auto f = take_fault(Fault::Status, rec.target)) return FakeReply{f->status, f->body, "text/plain", {}, {}, {}};
    FakeReply r = check_exchange(rec);
    if (!rec.rejection.empty()) return r;
    checked = std::move(r);
  } else if (rec.kind == "signed") {
    // Signature validation runs before faults and scripted replies, so a badly signed request is
    // refused even when a fault targets it.
    if (auto refused = check_signed(rec)) return *refused;
  }
  // Exchange requests already had their status fault taken above, so it is not taken twice.
  if (rec.kind != "exchange") {
    if (auto f = take_fault(Fault::Status, rec.target)) return FakeReply{f->status, f->body, "text/plain", {}, {}, {}};
  }
  // Queued replies win over handlers. The first pattern, in insertion order, that has a non-empty
  // queue and matches is used.
  for (auto& [target, queue] : queued_replies) {
    if (!queue.empty() && target_matches(target, rec.target)) {
      FakeReply r = std::move(queue.front());
      queue.pop_front();
      return r;
    }
  }
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
    if (target_matches(it->first, rec.target)) return it->second(rec);
  }
  // The validated register or exchange reply. Queues and handlers above may replace it, but the
  // exchange has already issued the credential by then.
  if (checked) return *checked;
  if (rec.kind == "signed") return default_signed_reply(rec);
  return FakeReply{404, "not found", "text/plain", {}, {}, {}};
}

namespace {

class Server : public httplib::Server {
 public:
  explicit Server(std::shared_ptr<FakeCloud::State> state) : state_(std::move(state)) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    // [\s\S]* matches any path, so every request of these five methods reaches serve.
    const std::string any = "[\\s\\S]*";
    Get(any, handler);
    Post(any, handler);
    Put(any, handler);
    Delete(any, handler);
    Patch(any, handler);
  }

 private:
  // Wraps the connection in a RecordingStream for the request, then shuts down and closes the
  // socket itself.
  bool process_and_close_socket(socket_t sock) override {
    RecordingStream stream(sock);
    current_stream = &stream;
    bool closed = false;
    bool ok = process_request(stream, true, closed, [](httplib::Request&) {});
    current_stream = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.body = req.body;
    // Without a current stream, target and headers stay empty.
    if (current_stream) {
      RawRequestHead head = parse_raw_request_head(current_stream->raw);
      rec.target = std::move(head.target);
      rec.headers = std::move(head.headers);
    }

    std::optional<FakeCloud::State::Fault> delay, drop;
    {
      std::lock_guard lock(state_->mu);
      delay = state_->take_fault(FakeCloud::State::Fault::Delay, rec.target);
      drop = state_->take_fault(FakeCloud::State::Fault::Drop, rec.target);
    }
    if (delay) std::this_thread::sleep_for(delay->how_long);

    FakeReply reply;
    std::function<void(const RecordedRequest&)> observer;
    {
      std::lock_guard lock(state_->mu);
      // A dropped request is logged with status 0 and never reaches handle, so it uses no queued
      // reply, fault or credential.
      if (drop) {
        rec.kind = "dropped";
        rec.status = 0;
      } else {
        reply = state_->handle(rec);
        rec.status = reply.status;
      }
      state_->log.push_back(rec);
      // The observer is copied under the lock and called after it is released, so it can call back
      // into FakeCloud without deadlocking.
      observer = state_->observer;
    }
    if (observer) observer(rec);
    if (drop) {
      if (current_stream) {
        // Marking the stream as dropped and shutting it down makes the response write fail, so the
        // client sees the connection close with no reply.
        current_stream->dropped = true;
        ::shutdown(current_stream->socket(), SHUT_RDWR);
      }
      return;
    }
    res.status = reply.status;
    for (auto& [name, value] : reply.headers) res.set_header(name, value);
    // A chunk_source takes precedence over a fixed chunks list.
    if (!reply.chunks.empty() || reply.chunk_source) {
      auto source = reply.chunk_source;
      if (!source) {
        // The chunks are copied into a shared_ptr so that the provider, which outlives serve, owns
        // them cheaply.
        source = [chunks = std::make_shared<std::vector<std::string>>(reply.chunks)](
                     std::size_t i) -> std::optional<std::string> {
          if (i >= chunks->size()) return std::nullopt;
          return (*chunks)[i];
        };
      }
      auto pause = reply.chunk_delay;
      auto after = reply.after_chunk;
      // Sends every chunk in one provider call. `pause` comes before each chunk except the first,
      // and `after` gets each chunk's index once it is written. A failed write aborts the stream.
      res.set_chunked_content_provider(reply.content_type, [source, pause, after](size_t, httplib::DataSink& sink) {
        for (size_t i = 0;; ++i) {
          std::optional<std::string> chunk = source(i);
          if (!chunk) break;
          if (i > 0 && pause.count() > 0) std::this_thread::sleep_for(pause);
          if (!sink.write(chunk->data(), chunk->size())) return false;
          if (after) after(i);
        }
        sink.done();
        return true;
      });
    } else if (!reply.body.empty()) {
      res.set_content(reply.body, reply.content_type);
    }
  }

  std::shared_ptr<FakeCloud::State> state_;
};

}  // namespace

struct FakeCloud::Runner {
  std::unique_ptr<Server> server;
  std::thread thread;
  int port = 0;
};

FakeCloud::FakeCloud(int port) : state_(std::make_shared<State>()), runner_(std::make_unique<Runner>()) {
  runner_->server = std::make_unique<Server>(state_);
  // Port 0 binds any free port. A failed bind of a fixed port leaves -1.
  if (port == 0) {
    runner_->port = runner_->server->bind_to_any_port("127.0.0.1");
  } else {
    runner_->port = runner_->server->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  Server* raw = runner_->server.get();
  // listen_after_bind blocks until stop(). The constructor then waits for is_running, except when
  // binding failed.
  runner_->thread = std::thread([raw] { raw->listen_after_bind(); });
  while (!raw->is_running() && runner_->port > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop() makes listen_after_bind return, so that the join completes.
FakeCloud::~FakeCloud() {
  runner_->server->stop();
  if (runner_->thread.joinable()) runner_->thread.join();
}

int FakeCloud::port() const { return runner_->port; }

std::string FakeCloud::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

// Locks the shared state mutex for the rest of the enclosing body.
#define OV_FAKE_LOCK std::lock_guard lock(state_->mu)

void FakeCloud::set_access_key(std::string key) { OV_FAKE_LOCK; state_->access_key = std::move(key); }
void FakeCloud::set_device_id(std::string id) { OV_FAKE_LOCK; state_->device_id = std::move(id); }
void FakeCloud::set_claim_token(std::string token) { OV_FAKE_LOCK; state_->claim_token = std::move(token); }
void FakeCloud::set_exchange_path(std::string path) { OV_FAKE_LOCK; state_->exchange_path = std::move(path); }
std::string FakeCloud::device_id() const { OV_FAKE_LOCK; return state_->device_id; }
std::string FakeCloud::claim_token() const { OV_FAKE_LOCK; return state_->claim_token; }
std::string FakeCloud::exchange_path() const { OV_FAKE_LOCK; return state_->exchange_path_locked(); }
std::string FakeCloud::device_path(std::string_view suffix) const {
  OV_FAKE_LOCK;
  return "/api/v1/devices/" + state_->device_id + std::string(suffix);
}
void FakeCloud::accept_credential(std::string c) { OV_FAKE_LOCK; state_->accepted.insert(std::move(c)); }
void FakeCloud::revoke_credentials() { OV_FAKE_LOCK; state_->accepted.clear(); }
void FakeCloud::queue_credential(std::string c) { OV_FAKE_LOCK; state_->queued_credentials.push_back(std::move(c)); }
std::vector<std::string> FakeCloud::issued_credentials() const { OV_FAKE_LOCK; return state_->issued; }
void FakeCloud::set_queued_counts(unsigned jobs, unsigned turns) {
  OV_FAKE_LOCK;
  state_->queued_jobs = jobs;
  state_->queued_turns = turns;
}

// Stored as a handler returning a copy of `reply`, so the same newest-first override rule applies.
void FakeCloud::set_reply(std::string target, FakeReply reply) {
  set_handler(std::move(target), [reply](const RecordedRequest&) { return reply; });
}
void FakeCloud::set_handler(std::string target, std::function<FakeReply(const RecordedRequest&)> handler) {
  OV_FAKE_LOCK;
  state_->handlers.emplace_back(std::move(target), std::move(handler));
}
// Groups by exact pattern string, and the pattern is matched against targets at dispatch time.
void FakeCloud::queue_reply(std::string target, FakeReply reply) {
  OV_FAKE_LOCK;
  for (auto& [t, queue] : state_->queued_replies) {
    if (t == target) {
      queue.push_back(std::move(reply));
      return;
    }
  }
  state_->queued_replies.emplace_back(std::move(target), std::deque<FakeReply>{std::move(reply)});
}
// `times` is the number of matching requests affected. A value of 0 or less never fires.
void FakeCloud::fail(std::string target, int status, int times, std::string body) {
  OV_FAKE_LOCK;
  state_->faults.push_back({State::Fault::Status, std::move(target), times, status, std::move(body), {}});
}
void FakeCloud::delay(std::string target, std::chrono::milliseconds how_long, int times) {
  OV_FAKE_LOCK;
  state_->faults.push_back({State::Fault::Delay, std::move(target), times, 0, {}, how_long});
}
void FakeCloud::drop_connection(std::string target, int times) {
  OV_FAKE_LOCK;
  state_->faults.push_back({State::Fault::Drop, std::move(target), times, 0, {}, {}});
}

std::vector<RecordedRequest> FakeCloud::requests() const { OV_FAKE_LOCK; return state_->log; }
// The target may end in '*' for a prefix match.
std::vector<RecordedRequest> FakeCloud::requests_to(std::string_view target) const {
  OV_FAKE_LOCK;
  std::vector<RecordedRequest> out;
  for (const auto& r : state_->log) {
    if (target_matches(std::string(target), r.target)) out.push_back(r);
  }
  return out;
}
std::size_t FakeCloud::count(std::string_view target) const { return requests_to(target).size(); }
void FakeCloud::clear_log() { OV_FAKE_LOCK; state_->log.clear(); }
void FakeCloud::set_observer(std::function<void(const RecordedRequest&)> observer) {
  OV_FAKE_LOCK;
  state_->observer = std::move(observer);
}

#undef OV_FAKE_LOCK

// Case-insensitive; the first header with that name wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  auto wanted = lower(name);
  for (const auto& [n, v] : headers) {
    if (lower(n) == wanted) return v;
  }
  return std::nullopt;
}

// Keeps the order and spelling the headers had on the wire.
std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (!is_transport_header(n)) out.push_back(n);
  }
  return out;
}

}  // namespace ov::test

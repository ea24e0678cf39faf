#include "support/update_server.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/base64.hpp"
#include "common/json/record.hpp"
#include "daemon/updates/manifest.hpp"
#include "support/request_head.hpp"

namespace ov::test {

namespace {

// ASCII-only lowercasing, so header names compare case-insensitively whatever the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Any failed OpenSSL set-up step throws, so the server fails at construction rather than serving
// half set up.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("update server set-up failed: ") + what);
}

// A self-signed certificate for "localhost" and 127.0.0.1, on a P-256 key.
struct Certificate {
  // Both are owned and freed in the destructor.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;

  Certificate() {
    key = EVP_EC_gen("P-256");
    require(key != nullptr, "key");
    cert = X509_new();
    require(cert != nullptr, "certificate");
    // The value 2 means X.509 version 3 (the field counts from 0), which the extensions below
    // require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour before now until a day after.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    // Issuer equal to subject, with the extension context naming `cert` as both, makes the
    // certificate self-issued.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // The alternative names cover both hosts that `origin` can produce. CA:TRUE and keyCertSign
    // let the same certificate serve as the trust anchor in the CA file.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"},
                              std::pair{NID_ext_key_usage, "serverAuth"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      require(ext != nullptr, "extension");
      // The extension is added as a copy, so the local one is freed at once.
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    require(X509_sign(cert, key, EVP_sha256()) > 0, "signature");
  }
  ~Certificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  void write_pem(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    require(f != nullptr, "certificate file");
    PEM_write_X509(f, cert);
    std::fclose(f);
  }
};

// One TLS connection, recording every decrypted byte read so that the request head can be
// logged exactly as sent (cpp-httplib keeps headers sorted by name).
class RecordingTlsStream : public httplib::Stream {
 public:
  RecordingTlsStream(int sock, SSL* ssl) : sock_(sock), ssl_(ssl) {}

  // Bytes OpenSSL has already decrypted and buffered do not make the socket readable, so
  // `SSL_pending` is checked first.
  bool is_readable() const override { return SSL_pending(ssl_) > 0 || wait(POLLIN); }
  bool is_writable() const override { return wait(POLLOUT); }
  // Each read is capped at 1 MiB to fit SSL_read's int. Every decrypted byte is appended to `raw`.
  // A clean close (0) is returned as -1, like an error.
  ssize_t read(char* ptr, size_t size) override {
    if (SSL_pending(ssl_) == 0 && !wait(POLLIN)) return -1;
    int n = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 20)));
    if (n > 0) raw.append(ptr, static_cast<size_t>(n));
    return n > 0 ? n : -1;
  }
  ssize_t write(const char* ptr, size_t size) override {
    int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 20)));
    return n > 0 ? n : -1;
  }
  // Fixed values; the real peer address is not looked up.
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

 private:
  // Waits up to 10 s, retrying after EINTR; false on timeout or error.
  bool wait(short events) const {
    pollfd p{sock_, events, 0};
    int r;
    do {
      r = ::poll(&p, 1, 10000);
    } while (r < 0 && errno == EINTR);
    return r > 0;
  }
  int sock_;
  SSL* ssl_;
};

UpdateRequestHead parse_head(std::string_view raw) {
  RawRequestHead head = parse_raw_request_head(raw);
  return UpdateRequestHead{std::move(head.method), std::move(head.target), std::move(head.headers)};
}

}  // namespace

// The value of the first header whose name matches regardless of case, as it was sent.
std::optional<std::string> UpdateRequestHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Names in the order and case received, leaving out Host and Connection.
std::vector<std::string> UpdateRequestHead::header_names() const {
  std::vector<std::string> names;
  for (const auto& [k, v] : headers) {
    if (iequals(k, "Host") || iequals(k, "Connection")) continue;
    names.push_back(k);
  }
  return names;
}

// Shared by the UpdateServer and every connection; `mu` guards both `blobs` and `log`.
struct UpdateServer::State {
  mutable std::mutex mu;
  std::map<std::string, UpdateBlob> blobs;
  std::vector<UpdateRequestHead> log;
};

namespace {

class TlsServer : public httplib::SSLServer {
 public:
  TlsServer(X509* cert, EVP_PKEY* key, std::shared_ptr<UpdateServer::State> state)
      : httplib::SSLServer(cert, key), state_(std::move(state)) {
    // The pattern matches any target, so every GET reaches `serve`.
    Get("[\\s\\S]*", [this](const httplib::Request&, httplib::Response& res) { serve(res); });
  }

 private:
  // Replaces the library's per-connection TLS handling so that the bytes pass through a
  // RecordingTlsStream; sends and receives time out after 10 s. `true` closes the connection after
  // one request, so `raw` begins with that request's head.
  bool process_and_close_socket(socket_t sock) override {
    timeval tv{10, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    bool ok = false;
    SSL* ssl = SSL_new(ssl_context());
    if (ssl && SSL_set_fd(ssl, sock) == 1 && SSL_accept(ssl) == 1) {
      RecordingTlsStream stream(sock, ssl);
      // Set only while this thread handles the request, and cleared before the stream goes out of
      // scope.
      current_ = &stream;
      bool closed = false;
      ok = process_request(stream, true, closed, [](httplib::Request&) {});
      current_ = nullptr;
      SSL_shutdown(ssl);
    }
    if (ssl) SSL_free(ssl);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  void serve(httplib::Response& res) {
    // Without a current stream an empty head is logged and the empty target is looked up.
    UpdateRequestHead head = current_ ? parse_head(current_->raw) : UpdateRequestHead{};
    std::optional<UpdateBlob> blob;
    {
      std::lock_guard lock(state_->mu);
      state_->log.push_back(head);
      auto it = state_->blobs.find(head.target);
      // The blob is copied under the lock, so the delay and the reply run without holding `mu`.
      if (it != state_->blobs.end()) blob = it->second;
    }
    if (!blob) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    // The delay holds this worker thread before any byte of the reply is sent.
    if (blob->delay.count() > 0) std::this_thread::sleep_for(blob->delay);
    res.status = blob->status;
    for (const auto& [k, v] : blob->headers) res.set_header(k, v);
    res.set_content(blob->body, blob->content_type);
  }

  std::shared_ptr<UpdateServer::State> state_;
  // Each connection is served on one worker thread from accept to close.
  static thread_local RecordingTlsStream* current_;
};

thread_local RecordingTlsStream* TlsServer::current_ = nullptr;

}  // namespace

// The certificate is declared first, so it is destroyed after the server that was built from it.
struct UpdateServer::Runner {
  Certificate certificate;
  std::unique_ptr<TlsServer> server;
  std::thread thread;
  int port = -1;
};

UpdateServer::UpdateServer(const std::filesystem::path& dir)
    : state_(std::make_shared<State>()), runner_(std::make_unique<Runner>()) {
  ca_file_ = (dir / "update-server-ca.pem").string();
  runner_->certificate.write_pem(ca_file_);
  runner_->server = std::make_unique<TlsServer>(runner_->certificate.cert, runner_->certificate.key, state_);
  runner_->port = runner_->server->bind_to_any_port("127.0.0.1");
  TlsServer* raw = runner_->server.get();
  runner_->thread = std::thread([raw] { raw->listen_after_bind(); });
  while (!raw->is_running() && runner_->port > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// `stop` must come before `join`, as the listen loop runs until stopped.
UpdateServer::~UpdateServer() {
  runner_->server->stop();
  if (runner_->thread.joinable()) runner_->thread.join();
}

int UpdateServer::port() const { return runner_->port; }

std::string UpdateServer::origin(Host host) const {
  return std::string(host == Host::localhost ? "https://localhost:" : "https://127.0.0.1:") +
         std::to_string(runner_->port);
}

std::string UpdateServer::url(std::string_view target, Host host) const { return origin(host) + std::string(target); }

const std::string& UpdateServer::ca_file() const { return ca_file_; }

// A later `put` for the same target replaces the earlier blob.
void UpdateServer::put(std::string target, UpdateBlob blob) {
  std::lock_guard lock(state_->mu);
  state_->blobs.insert_or_assign(std::move(target), std::move(blob));
}

// An empty body carrying only a Location header, with the caller's status.
void UpdateServer::redirect(std::string target, std::string location, int status) {
  put(std::move(target), UpdateBlob{status, "", "text/plain", {{"Location", std::move(location)}}});
}

// A copy taken under the lock, safe to read while requests still arrive.
std::vector<UpdateRequestHead> UpdateServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

Ed25519TestKey::Ed25519TestKey() : pkey_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
  require(pkey_ != nullptr, "Ed25519 key");
}

Ed25519TestKey::~Ed25519TestKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

// The raw 32-byte Ed25519 public key.
std::string Ed25519TestKey::public_key() const {
  std::string out(32, '\0');
  size_t len = out.size();
  require(EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(pkey_), reinterpret_cast<unsigned char*>(out.data()),
                                      &len) == 1,
          "raw public key");
  return out;
}

std::string Ed25519TestKey::public_key_base64() const { return base64_encode(public_key()); }

// Ed25519 signs in one shot with no separate digest, giving 64 bytes; the context is freed before
// the check so that a failure leaks nothing.
std::string Ed25519TestKey::sign(std::string_view message) const {
  std::string out(64, '\0');
  size_t len = out.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey_)) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  require(ok, "Ed25519 signature");
  return out;
}

std::string Ed25519TestKey::sign_base64(std::string_view message) const { return base64_encode(sign(message)); }

// Base64 text plus a newline, replacing any earlier content.
void Ed25519TestKey::write_public_key_file(const std::filesystem::path& path) const {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << public_key_base64() << "\n";
}

// `signature_bytes` is taken raw and only base64-encoded, so a test can pass any bytes as the
// signature; algorithm and key id are set only when given.
std::string signed_envelope(std::string_view payload, std::string_view signature_bytes,
                            std::optional<std::string> algorithm, std::optional<std::string> key_id) {
  updates::SignedUpdateManifestEnvelope envelope;
  envelope.payload = base64_encode(payload);
  envelope.signature = base64_encode(signature_bytes);
  envelope.algorithm = std::move(algorithm);
  envelope.key_id = std::move(key_id);
  return json::to_compact(envelope);
}

}  // namespace ov::test

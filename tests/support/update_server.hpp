// A loopback HTTPS server for update manifests and artifacts, and the keys that sign them.
//
//   ov::test::TempDir dir;
//   ov::test::UpdateServer server(dir.path());         // 127.0.0.1, a free port, own thread
//   server.put("/manifest.json", "{...}");
//   server.url("/manifest.json")                         // "https://localhost:PORT/manifest.json"
//   server.url("/x", UpdateServer::Host::ip)             // "https://127.0.0.1:PORT/x": another origin
//   fetch.ca_file = server.ca_file();                    // the self-signed certificate, PEM
//
// At start it makes a self-signed certificate (subject alternative names "localhost" and
// 127.0.0.1) with libcrypto and writes it to "update-server-ca.pem" in the given directory.
// Blobs are served by exact request target; anything else is 404. A blob may carry its own
// status, extra headers and a delay before the reply. Every request head is logged exactly
// as received (header order and spelling kept). Every method is thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov::test {

struct UpdateBlob {
  int status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers{};  // added to the reply
  std::chrono::milliseconds delay{0};
};

struct UpdateRequestHead {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received

  std::optional<std::string> header(std::string_view name) const;  // ASCII case-insensitive
  std::vector<std::string> header_names() const;  // without Host and Connection
};

class UpdateServer {
 public:
  enum class Host { localhost, ip };

  explicit UpdateServer(const std::filesystem::path& dir);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  int port() const;
  std::string origin(Host host = Host::localhost) const;  // "https://localhost:PORT"
  std::string url(std::string_view target, Host host = Host::localhost) const;
  const std::string& ca_file() const;

  void put(std::string target, UpdateBlob blob);
  void put(std::string target, std::string body) { put(std::move(target), UpdateBlob{200, std::move(body)}); }
  // Answers `target` with `status` and "Location: {location}".
  void redirect(std::string target, std::string location, int status = 302);

  std::vector<UpdateRequestHead> requests() const;

  struct State;

 private:
  struct Runner;
  std::shared_ptr<State> state_;
  std::unique_ptr<Runner> runner_;
  std::string ca_file_;
};

// An Ed25519 key pair made at test time.
class Ed25519TestKey {
 public:
  Ed25519TestKey();
  ~Ed25519TestKey();
  Ed25519TestKey(const Ed25519TestKey&) = delete;
  Ed25519TestKey& operator=(const Ed25519TestKey&) = delete;

  std::string public_key() const;  // 32 raw bytes
  std::string public_key_base64() const;
  std::string sign(std::string_view message) const;  // 64 raw bytes
  std::string sign_base64(std::string_view message) const;
  // Writes the public key's base64 text and a line feed to `path`.
  void write_public_key_file(const std::filesystem::path& path) const;

 private:
  void* pkey_;
};

// {"payload": base64(payload), "signature": base64(signature), "algorithm": ..., "keyId": ...}
// with the optional members left out when none.
std::string signed_envelope(std::string_view payload, std::string_view signature_bytes,
                            std::optional<std::string> algorithm = "ed25519",
                            std::optional<std::string> key_id = std::nullopt);

}  // namespace ov::test

/*
 * Keeps the per-install secret-bundle key and seals MCP credentials with it.
 * load_or_create_mcp_secret_bundle_key reads the base64 key file, or creates it from the random
 * source. write_encrypted_mcp_credential loads that key, derives a per-machine cipher key from it
 * with HMAC-SHA-256, draws a fresh nonce, and seals a small JSON object with libsodium's
 * XChaCha20-Poly1305. Buffers that hold the key file's text, derived keys or the plaintext are
 * wiped by a Wiped guard when they leave scope, early error returns included.
 */
#include "daemon/agent_config/mcp_credentials.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/base64.hpp"
#include "common/digest.hpp"
#include "common/fs.hpp"
#include "common/json/writer.hpp"
#include "common/text.hpp"
#include "daemon/agent_config/mcp_paths.hpp"
#include "daemon/agent_config/mcp_records.hpp"

namespace ov::agent_config {

namespace {

// Wipes a buffer of key material when it leaves scope.
template <class Buffer>
class Wiped {
 public:
  // The guard only holds a reference, so the buffer must outlive it. Declared right after its
  // buffer, the guard is destroyed before it.
  explicit Wiped(Buffer& b) : b_(b) {}
  // sodium_memzero is not dropped by the optimizer the way a memset of a dead buffer can be.
  ~Wiped() { sodium_memzero(b_.data(), b_.size()); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

 private:
  Buffer& b_;
};

// Fills `out` from the random source, all or nothing.
Result<void, IoError> read_random(const std::filesystem::path& source, unsigned char* out, std::size_t n) {
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(IoError::last_os_error());
  std::size_t got = 0;
  // read may return fewer bytes than asked for, so the loop resumes at `got`. A read interrupted
  // by a signal (EINTR) is retried.
  while (got < n) {
    ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      IoError e = IoError::last_os_error();
      ::close(fd);
      return Err(std::move(e));
    }
    // End of file before `n` bytes is an error, so a short source such as an empty file never
    // counts as success with a partly filled buffer.
    if (r == 0) {
      ::close(fd);
      return Err(IoError::other("failed to fill whole buffer"));
    }
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  return Ok{};
}

bool sodium_ready() {
  // The static local runs sodium_init once per process and caches its result, including a failure.
  // Results 0 (initialized) and 1 (already initialized) both count as ready.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string_view as_chars(const unsigned char* p, std::size_t n) {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

// Trimmed machine id from one file, empty when unreadable, not UTF-8 or blank.
std::string machine_id_from(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  // A failed read, invalid UTF-8 or a blank file all give empty, which mcp_machine_id treats as
  // "try the next file".
  if (!text || !is_valid_utf8(text.value())) return {};
  return std::string(trim_unicode_white_space(text.value()));
}

}  // namespace

DResult<McpKeyBytes> load_or_create_mcp_secret_bundle_key(const std::filesystem::path& key_path,
                                                          const McpCredentialSources& sources) {
  McpKeyBytes key{};
  struct stat st {};
  // Any successful stat counts as an existing key, so an unreadable or malformed key file gives an
  // error and is never replaced. Only a failed stat leads to a new key.
  if (::stat(key_path.c_str(), &st) == 0) {
    OV_ASSIGN_OR_RETURN(std::string text, fs::read_file(key_path));
    Wiped wipe_text(text);
    if (!is_valid_utf8(text)) return Err(DaemonError(IoError::other("stream did not contain valid UTF-8")));
    // Surrounding white space, such as a trailing line feed, is trimmed before the strict decode.
    auto decoded = base64_decode_strict(trim_unicode_white_space(text));
    if (!decoded) return Err(DaemonError::message("failed to decode MCP secret-bundle key: " + decoded.error()));
    std::string bytes = std::move(decoded).value();
    Wiped wipe_bytes(bytes);
    // Exactly 32 decoded bytes are required. For example, 44 base64 characters ending in one "="
    // decode to 32 bytes.
    if (bytes.size() != key.size()) {
      return Err(DaemonError::message("MCP secret-bundle key must be 32 bytes, found " + std::to_string(bytes.size())));
    }
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
  }
  OV_TRY(make_managed_dir_ready(key_path.parent_path()));
  if (auto drawn = read_random(sources.random_source, key.data(), key.size()); !drawn) {
    return Err(DaemonError::message("failed to generate MCP secret-bundle key: " + drawn.error().display()));
  }
  std::string text = base64_encode(as_chars(key.data(), key.size()));
  Wiped wipe_text(text);
  // `key` has no guard of its own, so a failed write zeroes it explicitly before the error
  // returns.
  if (auto written = write_managed_file(key_path, text, "key.tmp"); !written) {
    sodium_memzero(key.data(), key.size());
    return Err(std::move(written).error());
  }
  return key;
}

std::string mcp_secret_key_id(const McpKeyBytes& key) {
  // The id is a truncated hash of the key, so the credential file can name its key without holding
  // it.
  const Sha256Digest digest = sha256(as_chars(key.data(), key.size()));
  return base64_encode(as_chars(digest.data(), 16));
}

std::string mcp_machine_id(const McpCredentialSources& sources) {
  // machine_id is tried before dbus_machine_id. The fallback applies only when both files are
  // unusable, and then every install without those files derives its cipher key from the same
  // fallback string.
  for (const auto* path : {&sources.machine_id, &sources.dbus_machine_id}) {
    std::string id = machine_id_from(*path);
    if (!id.empty()) return id;
  }
  return std::string(kMcpMachineIdFallback);
}

McpKeyBytes derive_mcp_credential_key(const McpKeyBytes& bundle_key, const McpCredentialSources& sources) {
  std::string input(kMcpCredentialVersionLabel);
  input += '\n';
  input += mcp_machine_id(sources);
  McpKeyBytes out{};
  unsigned int len = 0;
  // SHA-256 yields exactly 32 bytes, which fills `out`. A different digest would need a different
  // McpKeyBytes size.
  HMAC(EVP_sha256(), bundle_key.data(), static_cast<int>(bundle_key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), out.data(), &len);
  return out;
}

DResult<void> write_encrypted_mcp_credential(const std::filesystem::path& credential_path,
                                             const std::filesystem::path& key_path, std::string_view token_ref,
                                             std::string_view secret, const McpCredentialSources& sources) {
  OV_ASSIGN_OR_RETURN(McpKeyBytes bundle_key, load_or_create_mcp_secret_bundle_key(key_path, sources));
  Wiped wipe_bundle(bundle_key);
  McpKeyBytes cipher_key = derive_mcp_credential_key(bundle_key, sources);
  Wiped wipe_cipher(cipher_key);

  // The 24-byte XChaCha20 nonce is drawn at random for each credential. A nonce this large makes
  // random nonces under one key practical.
  std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce{};
  if (auto drawn = read_random(sources.random_source, nonce.data(), nonce.size()); !drawn) {
    return Err(DaemonError::message("failed to generate MCP credential nonce: " + drawn.error().display()));
  }

  // The JSON is built by hand with string escaping, fields in the order apiKey then tokenRef, e.g.
  // {"apiKey":"abc","tokenRef":"mcp-key"}.
  std::string plaintext = "{\"apiKey\":";
  json::append_json_string(plaintext, secret);
  plaintext += ",\"tokenRef\":";
  json::append_json_string(plaintext, token_ref);
  plaintext += '}';
  Wiped wipe_plain(plaintext);

  // The output buffer holds the plaintext plus the 16-byte authentication tag. sealed_len is used
  // afterwards to trim it to the actual length.
  std::string sealed(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long sealed_len = 0;
  // sodium_ready is checked first, so libsodium is initialized before the first encryption. No
  // additional data is authenticated (nullptr, 0).
  if (!sodium_ready() ||
      crypto_aead_xchacha20poly1305_ietf_encrypt(
          reinterpret_cast<unsigned char*>(sealed.data()), &sealed_len,
          reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(), nullptr, 0, nullptr,
          nonce.data(), cipher_key.data()) != 0) {
    return Err(DaemonError::message("failed to encrypt MCP credential"));
  }
  sealed.resize(static_cast<std::size_t>(sealed_len));

  EncryptedMcpCredential record;
  record.version = 1;
  record.algorithm = std::string(kMcpCredentialAlgorithm);
  record.key_id = mcp_secret_key_id(bundle_key);
  record.token_ref = std::string(token_ref);
  record.nonce = base64_encode(as_chars(nonce.data(), nonce.size()));
  record.ciphertext = base64_encode(sealed);
  OV_TRY(write_managed_file(credential_path, json::to_pretty(record), "json.tmp"));
  return Ok{};
}

}  // namespace ov::agent_config

/*
 * Builds and sends the daemon's signed cloud POSTs. Path and URL helpers shape the target, and the
 * nonce, timestamp and body hash feed compute_request_signature, whose result
 * signed_request_headers bundles with the credential. post_signed_body runs these in a fixed
 * order: join the URL, sign the exact body bytes against the unjoined path, let send_cloud_post
 * apply cloud_url_refusal and the transport limits, then map the outcome through
 * check_cloud_response. The only state shared across calls is the atomic counter used when the
 * random source cannot be read.
 */
#include "daemon/cloud_link/signed_request.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/digest.hpp"
#include "common/text.hpp"
#include "common/time.hpp"


namespace ov::cloud_link {

namespace {

// Atomic and process-wide, so two fallback nonces made in the same second by the same process
// still differ; each use takes the current value and adds one.
std::atomic<std::uint64_t> NONCE_FALLBACK_COUNTER{0};

// ASCII-only upper-casing: bytes outside a-z, including UTF-8 sequences, pass through unchanged,
// so the result does not depend on the C locale.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Writes the low `bytes` bytes of v, most significant first; with bytes = 4 and v = 0x01020304 the
// output is 01 02 03 04, and higher bits are dropped.
void put_be(unsigned char* out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
}

// 16 bytes from `path`, or false when it cannot be opened or runs dry.
bool read_random(const char* path, unsigned char* out) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t got = 0;
  bool ok = true;
  // Short reads are repeated until 16 bytes arrive; EINTR restarts the read, while an error or end
  // of file (n == 0) ends the loop with failure so the caller takes the fallback.
  while (got < 16) {
    ssize_t n = ::read(fd, out + got, 16 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok;
}

std::string ascii_lower_copy(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

}  // namespace

std::string cloud_endpoint_url(std::string_view base_url, std::string_view path) {
  if (path.starts_with("http://") || path.starts_with("https://")) return std::string(path);
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string out(base_url);
  out.append(path);
  return out;
}

// Works byte by byte, so each byte of a multibyte character gets its own escape: "a b/é" becomes
// "a%20b%2F%C3%A9". Because '/' is escaped, an id cannot add path segments.
std::string encode_path_segment(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out += hex_encode(&c, 1, HexCase::Upper);
    }
  }
  return out;
}

std::string device_api_path(std::string_view device_id, std::string_view suffix) {
  std::string out = "/api/v1/devices/";
  out += encode_path_segment(device_id);
  out.append(suffix);
  return out;
}

std::string generate_nonce_from(const char* random_source) {
  unsigned char bytes[16];
  if (read_random(random_source, bytes)) return hex_encode(bytes, sizeof bytes);
  // Fallback input is 20 big-endian bytes: 8 of seconds, 4 of process id, 8 of counter. The digest
  // is cut to 16 bytes so both paths give the same 32-character length.
  unsigned char input[20];
  put_be(input, now_unix_seconds(), 8);
  put_be(input + 8, static_cast<std::uint32_t>(::getpid()), 4);
  put_be(input + 12, NONCE_FALLBACK_COUNTER.fetch_add(1), 8);
  Sha256Digest digest = sha256(std::string_view(reinterpret_cast<const char*>(input), sizeof input));
  return hex_encode(digest.data(), 16);
}

std::string generate_nonce() { return generate_nonce_from("/dev/urandom"); }

std::string signed_request_timestamp_now() { return std::to_string(now_unix_seconds()); }

std::string sha256_upper_hex(std::string_view bytes) {
  return hex_encode(sha256(bytes), HexCase::Upper);
}

std::string compute_request_signature(std::string_view credential, std::string_view path,
                                      std::string_view body_sha256_hex, std::string_view nonce,
                                      std::string_view timestamp) {
  // The signed message is the five fields joined by single newlines with no trailing newline; a
  // verifier must rebuild identical bytes, so field order, trimming and the hash's case are part
  // of the format.
  std::string message = "POST";
  message += '\n';
  message += trim_unicode_white_space(path);
  message += '\n';
  message += ascii_upper(trim_unicode_white_space(body_sha256_hex));
  message += '\n';
  message += trim_unicode_white_space(nonce);
  message += '\n';
  message += trim_unicode_white_space(timestamp);
  std::string_view key = trim_unicode_white_space(credential);
  unsigned char tag[EVP_MAX_MD_SIZE];
  unsigned int tag_len = 0;
  // An empty key is allowed; HMAC wants a non-null pointer for it.
  static const char kEmpty = 0;
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), tag, &tag_len);
  // For SHA-256, HMAC sets tag_len to 32, giving 64 hex characters.
  return hex_encode(tag, tag_len, HexCase::Upper);
}

std::vector<HttpHeader> signed_request_headers(std::string_view credential, std::string_view path,
                                               std::string_view body) {
  // A fresh nonce and timestamp per call make two sends of the same body carry different
  // signatures; the hash covers `body` exactly as it is later sent.
  std::string nonce = generate_nonce();
  std::string timestamp = signed_request_timestamp_now();
  std::string signature = compute_request_signature(credential, path, sha256_upper_hex(body), nonce, timestamp);
  return {
      {"Accept", "application/json"},
      {"Content-Type", "application/json"},
      {"X-Yelt-Device-Credential", std::string(credential)},
      {"X-Yelt-Device-Signature", std::move(signature)},
      {"X-Yelt-Device-Nonce", std::move(nonce)},
      {"X-Yelt-Device-Timestamp", std::move(timestamp)},
      {"User-Agent", std::string(kCloudUserAgent)},
  };
}

std::vector<HttpHeader> unsigned_request_headers(const std::string* prototype_access_key) {
  std::vector<HttpHeader> headers{{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  if (prototype_access_key) headers.push_back({"X-Yelt-Prototype-Access", *prototype_access_key});
  headers.push_back({"User-Agent", std::string(kCloudUserAgent)});
  return headers;
}

std::optional<std::string> cloud_url_refusal(const std::string& url) {
  std::string refusal = "plain HTTP is only allowed to a loopback address";
  auto origin = parse_url_origin(url);
  if (!origin) {
    // An https URL that does not parse fails for its own reason; anything else (no
    // scheme, which libcurl would send over plain HTTP, or a broken http URL) is refused
    // by the loopback rule.
    const bool https = url.size() >= 8 && ascii_lower_copy(std::string_view(url).substr(0, 8)) == "https://";
    return https ? origin.error() : refusal;
  }
  if (origin->scheme == "https") return std::nullopt;
  if (origin->scheme == "http" && is_loopback_host(origin->host)) return std::nullopt;
  return refusal;
}

HttpOutcome send_cloud_post(const CloudSyncConfig& config, const std::string& url,
                            std::vector<HttpHeader> headers, std::string body) {
  // The URL is checked before anything is sent, and a refusal comes back as an HttpError, so
  // callers handle it like any transport failure.
  if (auto refused = cloud_url_refusal(url)) return Err(HttpError{std::move(*refused)});
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = std::move(headers);
  request.body = std::move(body);
  // A configured time-out under one second, such as zero, is raised to one second before
  // conversion to milliseconds.
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(config.request_timeout, Seconds(1)));
  request.connect_timeout = std::chrono::seconds(30);
  request.redirects = HttpRedirects::SameOrigin;
  request.max_redirects = 5;
  request.max_body_bytes = kCloudReplyBodyCap;
  return http_perform(request);
}

CloudResult<HttpResponse> check_cloud_response(HttpOutcome outcome, const std::string& url) {
  if (!outcome) {
    // No status is set for a transport failure, so is_credential_rejection is false for it.
    return Err(CloudRequestError{"cloud request to " + url + " failed: " + outcome.error().message, std::nullopt});
  }
  HttpResponse reply = std::move(outcome).value();
  if (reply.status >= 400) {
    // A body that is not text counts as empty.
    std::string body = is_valid_utf8(reply.body) ? truncate_text(reply.body, 160) : std::string();
    return Err(CloudRequestError{
        "cloud request to " + url + " returned HTTP " + std::to_string(reply.status) + ": " + body, reply.status});
  }
  return reply;
}

CloudResult<void> read_no_content_cloud_response(HttpOutcome outcome, const std::string& url) {
  auto checked = check_cloud_response(std::move(outcome), url);
  if (!checked) return Err(std::move(checked).error());
  return Ok{};
}

CloudRequestError cloud_decode_error(const std::string& url, std::string_view reader_text) {
  return CloudRequestError{"failed to decode cloud response from " + url + ": " + std::string(reader_text),
                           std::nullopt};
}

CloudRequestError cloud_serialize_error(const std::string& url, std::string_view writer_text) {
  return CloudRequestError{"failed to serialize cloud request body for " + url + ": " + std::string(writer_text),
                           std::nullopt};
}

CloudResult<HttpResponse> post_signed_body(const CloudSyncConfig& config, std::string_view path,
                                           std::string body, std::string_view credential) {
  std::string url = cloud_endpoint_url(config.api_base_url, path);
  auto headers = signed_request_headers(credential, path, body);
  // The body is moved into the request only after signed_request_headers has hashed it, so these
  // two steps must stay in this order.
  return check_cloud_response(send_cloud_post(config, url, std::move(headers), std::move(body)), url);
}

}  // namespace ov::cloud_link

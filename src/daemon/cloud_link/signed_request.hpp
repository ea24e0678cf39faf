// Cloud requests: URL joining, body hashing, nonces, timestamps, the HMAC-SHA-256 request
// signature, the header sets and the mapping of a reply to a `CloudRequestError`.
//
// Every cloud request is a POST with a compact JSON body sent through the shared HTTP
// client with the configured overall time-out, redirects followed (at most 5) only to the
// same scheme, host and port, and a 96 MiB reply cap. Plain HTTP is refused unless the host
// is "localhost", an address in 127.0.0.0/8 or ::1: the credential and the access key travel
// in headers. Identifiers placed in API paths go through `encode_path_segment`; the signed
// path is the encoded one and it is sent exactly so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.hpp"
#include "common/result.hpp"
#include "daemon/core/config.hpp"
#include "daemon/core/error.hpp"
#include "daemon/core/http_client.hpp"

namespace ov::cloud_link {

inline constexpr std::string_view kCloudUserAgent = "yelt-ov-daemon/0.1.0";
// Large enough for a 50 MiB file in base64 plus its envelope.
inline constexpr std::size_t kCloudReplyBodyCap = 96u * 1024 * 1024;

// The failure of one cloud request. `http_status` is present only for a reply of 400 or more.
struct CloudRequestError {
  std::string message;
  std::optional<std::uint16_t> http_status;

  bool is_credential_rejection() const {
    return http_status && (*http_status == 401 || *http_status == 403);
  }
  // The message case of DaemonError; the status is not passed on.
  DaemonError to_daemon_error() const { return DaemonError::message(message); }
  bool operator==(const CloudRequestError&) const = default;
};

template <class T>
using CloudResult = Result<T, CloudRequestError>;

// `path` as it is when it begins with "http://" or "https://", else the base without its
// trailing slashes followed directly by `path`.
std::string cloud_endpoint_url(std::string_view base_url, std::string_view path);

// `id` with every byte outside the RFC 3986 unreserved set (A-Z a-z 0-9 - . _ ~) written as
// %XX (upper-case hex).
std::string encode_path_segment(std::string_view id);
// "/api/v1/devices/" + the encoded device id + `suffix` (which the caller encodes).
std::string device_api_path(std::string_view device_id, std::string_view suffix);

// 32 lower-case hex characters from 16 bytes of /dev/urandom, or, when that cannot be read,
// from the SHA-256 of (Unix seconds, process id, a process-wide counter).
std::string generate_nonce();
// The same with another random source (tests).
std::string generate_nonce_from(const char* random_source);

// Whole Unix seconds in decimal; "0" before the epoch.
std::string signed_request_timestamp_now();

// Upper-case hex of the SHA-256 of `bytes`.
std::string sha256_upper_hex(std::string_view bytes);

// HMAC-SHA-256 keyed with the trimmed credential over
// "POST\n" + path + "\n" + body hash + "\n" + nonce + "\n" + timestamp (each trimmed, the
// hash upper-cased), as 64 upper-case hex characters.
std::string compute_request_signature(std::string_view credential, std::string_view path,
                                      std::string_view body_sha256_hex, std::string_view nonce,
                                      std::string_view timestamp);

// The seven signed headers in their fixed order; the credential is sent untrimmed.
std::vector<HttpHeader> signed_request_headers(std::string_view credential, std::string_view path,
                                               std::string_view body);
// "Accept", "Content-Type", then "X-Yelt-Prototype-Access" when an access key is given,
// then "User-Agent".
std::vector<HttpHeader> unsigned_request_headers(const std::string* prototype_access_key);

// Why `url` may not carry a cloud request (the transport part of the error), or none: it
// must be https, or http to "localhost", 127.0.0.0/8 or ::1.
std::optional<std::string> cloud_url_refusal(const std::string& url);

// Sends one cloud POST (URL rule, time-out, redirect rule, reply cap) and returns the
// client's outcome; a refused URL comes back as a transport failure.
HttpOutcome send_cloud_post(const CloudSyncConfig& config, const std::string& url,
                            std::vector<HttpHeader> headers, std::string body);

// Transport failure -> "cloud request to {url} failed: {text}"; a status of 400 or more ->
// "cloud request to {url} returned HTTP {status}: {body cut to 160 characters}" with the
// status; otherwise the reply.
CloudResult<HttpResponse> check_cloud_response(HttpOutcome outcome, const std::string& url);

// The no-content rule: any reply below 400 is success, its body unread.
CloudResult<void> read_no_content_cloud_response(HttpOutcome outcome, const std::string& url);

// "failed to decode cloud response from {url}: {reader text}"
CloudRequestError cloud_decode_error(const std::string& url, std::string_view reader_text);
// "failed to serialize cloud request body for {url}: {writer text}"
CloudRequestError cloud_serialize_error(const std::string& url, std::string_view writer_text);

// Signs `body` for `path` with `credential` (fresh nonce and timestamp) and sends it to the
// joined URL; the reply below 400 comes back for the caller to decode.
CloudResult<HttpResponse> post_signed_body(const CloudSyncConfig& config, std::string_view path,
                                           std::string body, std::string_view credential);

// The record as compact JSON: the exact bytes that are hashed and sent. The record writer
// cannot fail; the error case is kept for the contract of the callers.
template <class Record>
CloudResult<std::string> serialize_cloud_request_body(const Record& record, const std::string& /*url*/) {
  return json::to_compact(record);
}

// A reply below 400 read as `Reply` (a record, or json::Value for any JSON value).
template <class Reply>
CloudResult<Reply> decode_cloud_response(const HttpResponse& reply, const std::string& url) {
  auto decoded = json::from_text<Reply>(reply.body);
  if (!decoded) return Err(cloud_decode_error(url, decoded.error().display()));
  return std::move(decoded).value();
}

// One signed device POST of `record` to `path`, its reply decoded as `Reply`.
template <class Reply, class Record>
CloudResult<Reply> post_json_signed(const CloudSyncConfig& config, std::string_view path, const Record& record,
                                    std::string_view credential) {
  std::string url = cloud_endpoint_url(config.api_base_url, path);
  OV_ASSIGN_OR_RETURN(std::string body, serialize_cloud_request_body(record, url));
  OV_ASSIGN_OR_RETURN(HttpResponse reply, post_signed_body(config, path, std::move(body), credential));
  return decode_cloud_response<Reply>(reply, url);
}

// A signed POST whose reply body is not used (chunks, completions, results).
template <class Record>
CloudResult<void> post_json_signed_no_content(const CloudSyncConfig& config, std::string_view path,
                                              const Record& record, std::string_view credential) {
  std::string url = cloud_endpoint_url(config.api_base_url, path);
  OV_ASSIGN_OR_RETURN(std::string body, serialize_cloud_request_body(record, url));
  OV_TRY(post_signed_body(config, path, std::move(body), credential));
  return Ok{};
}

// A claim: a signed POST of `body` (compact JSON, "{}" for most claims) where a 204 reply
// means nothing is queued and any other reply below 400 is decoded as `Reply`.
template <class Reply>
CloudResult<std::optional<Reply>> post_signed_claim(const CloudSyncConfig& config, std::string_view path,
                                                    std::string body, std::string_view credential) {
  std::string url = cloud_endpoint_url(config.api_base_url, path);
  OV_ASSIGN_OR_RETURN(HttpResponse reply, post_signed_body(config, path, std::move(body), credential));
  if (reply.status == 204) return std::optional<Reply>{};
  OV_ASSIGN_OR_RETURN(Reply decoded, decode_cloud_response<Reply>(reply, url));
  return std::optional<Reply>(std::move(decoded));
}

}  // namespace ov::cloud_link

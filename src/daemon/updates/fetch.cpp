/*
 * Turns an update request into one capped HTTPS GET, or reads a local file instead. Either failure
 * is mapped to UpdateBytesError, with `fetch` set only on the request path.
 */
#include "daemon/updates/fetch.hpp"

#include "common/fs.hpp"

namespace ov::updates {

Result<std::string, UpdateBytesError> fetch_update_bytes(const UpdateFetchRequest& request,
                                                         const UpdateFetchSettings& settings) {
  HttpRequest http;
  http.method = "GET";
  http.url = request.url;
  http.headers = request.headers;
  http.timeout = request.timeout;
  // A default connect timeout longer than the request's whole timeout is cut down to it.
  http.connect_timeout = std::min<std::chrono::milliseconds>(http.connect_timeout, request.timeout);
  http.redirects = HttpRedirects::SameOrigin;
  http.max_redirects = 5;
  http.max_body_bytes = request.max_bytes;
  http.https_only = true;
  http.decode_content = request.decode_content;
  http.ca_file = settings.ca_file;
  auto reply = http_perform(http);
  if (!reply) return Err(UpdateBytesError{true, std::move(reply).error().message});
  // A status of 400 or above becomes a fetch failure, and its body is dropped.
  if (reply->status >= 400) {
    return Err(UpdateBytesError{true, "server replied with HTTP status " + std::to_string(reply->status)});
  }
  return std::move(reply->body);
}

Result<std::string, UpdateBytesError> read_update_file(const std::string& path, std::size_t max_bytes) {
  auto bytes = fs::read_file(path, max_bytes);
  if (!bytes) return Err(UpdateBytesError{false, bytes.error().display()});
  return std::move(bytes).value();
}

}  // namespace ov::updates

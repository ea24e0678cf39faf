// The one HTTP client of the daemon, on libcurl: one easy handle per request, no
// connection shared between requests.
//
// Headers are sent exactly in the order given; libcurl adds only its transport headers
// (Host, Content-Length, Accept-Encoding) and never "Expect: 100-continue", nor a default
// Accept or Content-Type. TLS peer and host verification are always on, against the system
// CA bundle (or the request's own `ca_file`); only http and https are spoken (only https
// with `https_only`); the URL's path is sent as written (no
// dot-segment squashing). The reply body is decoded (gzip) and capped: a larger body is a
// transport failure, so a compressed bomb cannot fill memory.
//
// The client itself allows plain HTTP (local model catalogs, the agent runtime's loopback
// API); the cloud request path adds its own loopback rule on top.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace ov {

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

enum class HttpRedirects {
  // A 3xx reply is returned to the caller as it is.
  Refuse,
  // Followed only to the same scheme, host and port (default ports normalised); a redirect
  // elsewhere is a transport failure. 307 and 308 keep the method and body; 301, 302 and
  // 303 continue as a GET without body.
  SameOrigin,
  // Followed anywhere over http or https, as libcurl does.
  Any,
};

inline constexpr std::size_t kDefaultHttpBodyCap = 16u * 1024 * 1024;

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST", or another verb sent as written
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;  // sent for every method but GET (also when empty)
  // Overall limit covering connection, sending, every redirect and the whole reply;
  // zero means none.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  HttpRedirects redirects = HttpRedirects::SameOrigin;
  int max_redirects = 5;
  // Largest decoded reply body (or, when streaming, largest single line) accepted.
  std::size_t max_body_bytes = kDefaultHttpBodyCap;
  // Only "https" for the request and every redirect; a plain "http" URL then fails
  // before any connection is made.
  bool https_only = false;
  // False: no Accept-Encoding is sent and the body is returned exactly as received (a
  // "Content-Encoding" label is not acted on); the cap then counts those bytes.
  bool decode_content = true;
  // A PEM file of trust anchors used in place of the system's (tests).
  std::optional<std::string> ca_file;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // of the final reply, in received order
  std::string body;                 // empty for a streamed 2xx reply
  std::string effective_url;        // the URL that gave the final reply
  bool stopped_early = false;       // a streaming reader asked to stop

  // The first header of that name (ASCII case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// No usable reply: bad URL, resolution, connection, TLS, time-out, refused or too many
// redirects, malformed reply, reply over the cap, or a header that would split the request
// (a name or value holding CR, LF or NUL is refused before anything is sent).
struct HttpError {
  std::string message;
  bool over_cap = false;                // the reply body was larger than max_body_bytes
  std::optional<std::uint16_t> status;  // the reply status, when one had arrived

  HttpError(std::string text, bool body_over_cap = false, std::optional<std::uint16_t> reply_status = std::nullopt)
      : message(std::move(text)), over_cap(body_over_cap), status(reply_status) {}
};

using HttpOutcome = Result<HttpResponse, HttpError>;

// Initialises libcurl once for the process; called by every request too, but the program
// calls it before it starts any thread.
void http_client_global_init();

HttpOutcome http_perform(const HttpRequest& request);

// Reads a 2xx reply line by line as it arrives (server-sent events): each line without its
// line feed and a trailing carriage return, the last line also when it has no line feed.
// `on_line` returns false to stop reading; the result then has `stopped_early`. A reply of
// another status is collected into `body` instead (capped like any reply).
HttpOutcome http_stream_lines(const HttpRequest& request,
                              const std::function<bool(std::string_view line)>& on_line);

// A reply read line by line by its caller (server-sent events), pulled rather than pushed:
// libcurl runs only inside `open_http_line_stream` and `read_line`, so whatever the caller
// does between two lines (posting elsewhere, waiting) happens outside libcurl's callbacks
// while the connection stays open and unread.
//
// Opening sends the request, follows redirects by the request's rule, and returns once the
// final reply's status and headers are in. A reply of 400 or more is read whole first: its
// body (capped like any reply) is in `response().body` and there are no lines. The request's
// `timeout` is one deadline for everything, opening and every read; `max_body_bytes` caps a
// single line.
class HttpLineStream {
 public:
  struct Impl;
  explicit HttpLineStream(std::unique_ptr<Impl> impl);
  HttpLineStream(HttpLineStream&&) noexcept;
  HttpLineStream& operator=(HttpLineStream&&) noexcept;
  ~HttpLineStream();

  const HttpResponse& response() const;

  // The next line without its "\n" or "\r\n"; an unterminated last line is a line too.
  // None at the end of the reply. An error when the transfer breaks, the deadline passes or
  // a line grows past the cap; after the end or an error every call gives the same.
  Result<std::optional<std::string>, HttpError> read_line();

 private:
  std::unique_ptr<Impl> impl_;
};

Result<HttpLineStream, HttpError> open_http_line_stream(const HttpRequest& request);

// The parts of an absolute http(s) URL that decide its origin. Scheme and host lower-cased,
// IPv6 hosts without brackets, the port filled in from the scheme when absent.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  std::uint32_t port = 0;
  bool operator==(const UrlOrigin&) const = default;
};

// The origin of `url`, or libcurl's text of why it does not parse.
Result<UrlOrigin, std::string> parse_url_origin(std::string_view url);

}  // namespace ov

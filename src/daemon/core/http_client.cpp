/*
 * An HTTP client over libcurl with two modes. perform runs a request on an easy handle, collecting
 * the body or, for http_stream_lines, pushing each line to a callback; HttpLineStream drives the
 * same kind of handle through a multi handle so the caller pulls lines one at a time. Both share
 * the header parser, header list, transfer options and same-origin redirect check. With SameOrigin
 * redirects libcurl does not follow them; the client re-issues the request itself, one hop per
 * loop turn, under one deadline for all hops. max_body_bytes bounds the whole body, or each line
 * when lines are read.
 */
#include "daemon/core/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace ov {

namespace {

using Clock = std::chrono::steady_clock;

// ASCII only, so header names and URL parts compare the same whatever the locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// One deleter with an overload per libcurl handle type, so each unique_ptr alias frees its handle
// with the matching cleanup call.
struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using EasyHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, CurlDeleter>;
using UrlHandle = std::unique_ptr<CURLU, CurlDeleter>;

// What one transfer collects; reset for each redirect hop.
struct Transfer {
  CURL* handle = nullptr;
  // The byte limit: of the whole body, or of one line when streaming.
  std::size_t cap = 0;
  // Null when the body is collected rather than streamed.
  const std::function<bool(std::string_view)>* on_line = nullptr;
  bool manual_redirects = false;  // the client follows redirects itself
  bool discard_body = false;      // the body of such a redirect is read and dropped
  // Set at the first body piece of a hop; empty means no body byte has arrived yet.
  std::optional<long> status;
  std::vector<HttpHeader> headers;
  std::string body;     // collected body, or the pending partial line when streaming
  bool streaming = false;
  bool over_cap = false;
  bool stopped = false;

  // Clears per-hop results but keeps handle, cap, on_line and manual_redirects, which hold for the
  // whole request.
  void reset() {
    status.reset();
    discard_body = false;
    headers.clear();
    body.clear();
    streaming = false;
    over_cap = false;
    stopped = false;
  }
};

// The codes the client follows itself; others, such as 300 or 304, come back as the final reply.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Delivers every complete line in `t.body`; false when the reader asked to stop.
bool deliver_lines(Transfer& t, bool at_end) {
  // Lines end at LF with one trailing CR removed; the consumed bytes are erased afterwards,
  // leaving only a partial line. E.g. body "a\r\nb\nc" delivers "a" and "b" and keeps "c", which
  // is delivered when at_end is set.
  std::size_t start = 0;
  for (;;) {
    auto lf = t.body.find('\n', start);
    if (lf == std::string::npos) break;
    // A long line that arrived whole, in one piece, is over the cap too.
    if (lf - start > t.cap) {
      t.over_cap = true;
      return false;
    }
    std::string_view line(t.body.data() + start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = lf + 1;
    // A false from the reader sets stopped, which perform tells apart from a real write error.
    if (!(*t.on_line)(line)) {
      t.stopped = true;
      return false;
    }
  }
  t.body.erase(0, start);
  if (at_end && !t.body.empty()) {
    std::string_view line(t.body);
    if (line.back() == '\r') line.remove_suffix(1);
    bool go_on = (*t.on_line)(line);
    t.body.clear();
    if (!go_on) {
      t.stopped = true;
      return false;
    }
  }
  return true;
}

// libcurl calls this for each body piece; returning anything but n aborts the transfer with a
// write error, and over_cap or stopped then tell perform why.
size_t write_callback(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Decided once, at the first piece: only a 2xx reply goes to the reader line by line, an error
  // body is collected whole, and a redirect the client follows itself has its body dropped.
  if (!t.status) {
    long code = 0;
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &code);
    t.status = code;
    t.streaming = t.on_line != nullptr && code >= 200 && code < 300;
    t.discard_body = t.manual_redirects && is_followed_redirect(code);
  }
  if (t.discard_body) return n;
  // A collected body is bounded in total, e.g. cap 1000 with 900 held refuses a 200-byte piece; a
  // streamed body is checked after its lines are taken out, below.
  if (t.body.size() + n > t.cap && !t.streaming) {
    t.over_cap = true;
    return 0;  // aborts the transfer with a write error
  }
  t.body.append(data, n);
  if (t.streaming) {
    if (!deliver_lines(t, false)) return 0;
    // What is left is a single partial line, so being over the cap means one line exceeds it.
    if (t.body.size() > t.cap) {
      t.over_cap = true;
      return 0;
    }
  }
  return n;
}

// Called once per head line, ending CR and LF included; the name is kept as sent and the value
// loses surrounding spaces and tabs.
size_t header_callback(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new reply head (after 100 Continue or a redirect followed by libcurl).
    t.headers.clear();
    return n;
  }
  auto colon = line.find(':');
  // Lines without a colon, such as the blank line that ends the head, are skipped.
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return n;
}

bool has_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const HttpHeader& h) { return iequals(h.name, name); });
}

HeaderList build_header_list(const HttpRequest& request, bool sends_body) {
  curl_slist* list = nullptr;
  auto append = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    // A failed append keeps the list built so far; only that line is not added.
    if (next) list = next;
  };
  for (const auto& h : request.headers) {
    // "Name;" sends a header with an empty value. libcurl treats "Name:" followed by
    // nothing but blanks as "remove this header", so a blank value goes out that way too
    // (a receiver strips the blanks around a value anyway).
    const bool blank = h.value.find_first_not_of(" \t") == std::string::npos;
    append(blank ? h.name + ";" : h.name + ": " + h.value);
  }
  // Directives that only take away what libcurl would add on its own.
  append("Expect:");
  // An empty "Accept:" or "Content-Type:" drops libcurl's own value only when the caller gave
  // none, and "Expect:" stops libcurl waiting for 100 Continue before a body.
  if (!has_header(request.headers, "Accept")) append("Accept:");
  if (sends_body && !has_header(request.headers, "Content-Type")) append("Content-Type:");
  return HeaderList(list);
}

// Prefers libcurl's detailed message in the error buffer and falls back to the generic text for
// the code.
std::string curl_text(CURLcode code, const char* error_buffer) {
  if (error_buffer && *error_buffer) return error_buffer;
  return curl_easy_strerror(code);
}

// A CR, LF or NUL in a header would end it early and start another one.
bool splits_header(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The options every transfer shares; the callbacks are set by the caller.
void apply_transfer_options(CURL* h, const HttpRequest& request, char* error_buffer) {
  // Keeps libcurl from using signals for its timeouts, as a threaded process needs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  const char* protocols = request.https_only ? "https" : "http,https";
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  // The same list bounds redirects libcurl follows itself, so https_only also holds across
  // redirects.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file->c_str());
  // The path is sent as given, without squashing "/../" or "/./" segments.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // With decode_content libcurl asks for gzip and unpacks it; otherwise the body arrives as the
  // server encoded it.
  if (request.decode_content) {
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  } else {
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  // Any lets libcurl follow up to max_redirects itself; otherwise it stops at each redirect so the
  // caller can check the target.
  if (request.redirects == HttpRedirects::Any) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
}

// URL, headers, method and body of one hop (the body must outlive the transfer).
void set_hop(CURL* h, const std::string& url, curl_slist* headers, const std::string& method,
             const std::string& body) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // GET resets both the GET mode and any custom method, since a redirect may switch the same
  // handle from another method to GET.
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  } else {
    // Every method but GET sends the body, even an empty one; POST keeps libcurl's own name and
    // other methods rename it.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method == "POST" ? nullptr : method.c_str());
  }
}

// Why the redirect from `url` to `target` (the `hops`th) may not be followed, or none.
std::optional<HttpError> follow_same_origin_redirect(const HttpRequest& request, int hops, const std::string& url,
                                                     const std::string& target) {
  // hops counts the redirect about to be followed, so with max_redirects 3 the fourth is refused.
  if (hops > request.max_redirects) {
    return HttpError{"too many redirects (more than " + std::to_string(request.max_redirects) + ")"};
  }
  auto from = parse_url_origin(url);
  auto to = parse_url_origin(target);
  if (!from || !to || !(from.value() == to.value())) {
    return HttpError{"redirect to " + target + " refused: not the same scheme, host and port"};
  }
  return std::nullopt;
}

// Each loop turn is one hop: reset the transfer, set URL and method, give libcurl what is left of
// the deadline, run it, then sort the outcome into over the cap, stopped by the reader, libcurl
// failure, a redirect to follow or the final reply.
HttpOutcome perform(const HttpRequest& request, const std::function<bool(std::string_view)>* on_line) {
  // Checked before any libcurl work, so a rejected header costs no connection.
  for (const auto& h : request.headers) {
    if (splits_header(h.name) || splits_header(h.value)) {
      return Err(HttpError{"header " + h.name + " holds a line break or NUL and was not sent"});
    }
  }
  http_client_global_init();
  EasyHandle easy(curl_easy_init());
  if (!easy) return Err(HttpError{"unable to create an HTTP transfer"});
  CURL* h = easy.get();

  // A zero or negative timeout means no overall deadline; the deadline is fixed once so every hop
  // shares it.
  const bool has_deadline = request.timeout.count() > 0;
  const Clock::time_point deadline = Clock::now() + request.timeout;
  const bool manual_redirects = request.redirects == HttpRedirects::SameOrigin;

  Transfer t;
  t.handle = h;
  t.cap = request.max_body_bytes;
  t.on_line = on_line;
  t.manual_redirects = manual_redirects;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  std::string method = request.method;
  bool sends_body = method != "GET";
  std::string url = request.url;
  HeaderList headers = build_header_list(request, sends_body);

  apply_transfer_options(h, request, error_buffer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_callback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

  int hops = 0;
  for (;;) {
    t.reset();
    set_hop(h, url, headers.get(), method, request.body);
    if (has_deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Err(HttpError{"operation timed out"});
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    error_buffer[0] = '\0';
    CURLcode rc = curl_easy_perform(h);
    std::optional<std::uint16_t> status_seen;
    // The status, when a body byte arrived, goes into the error so callers can tell which reply
    // failed.
    if (t.status) status_seen = static_cast<std::uint16_t>(*t.status);
    if (t.over_cap) {
      return Err(HttpError{"reply body exceeds the limit of " + std::to_string(t.cap) + " bytes", true, status_seen});
    }
    // The reader's stop reaches here as libcurl's write error; with stopped set it is an early but
    // normal response without a body.
    if (rc == CURLE_WRITE_ERROR && t.stopped) {
      HttpResponse r;
      r.status = static_cast<std::uint16_t>(t.status.value_or(0));
      r.headers = std::move(t.headers);
      r.effective_url = url;
      r.stopped_early = true;
      return r;
    }
    if (rc != CURLE_OK) return Err(HttpError{curl_text(rc, error_buffer), false, status_seen});

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Only reached after a clean transfer; a redirect without a target is returned as the final
    // reply.
    if (manual_redirects && is_followed_redirect(status)) {
      char* next = nullptr;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
      if (next && *next) {
        std::string target(next);
        if (auto refused = follow_same_origin_redirect(request, ++hops, url, target)) return Err(*refused);
        // 301, 302 and 303 turn a non-GET into a GET without body, rebuilding the header list
        // without the Content-Type line; 307 and 308 keep method and body.
        if (status != 307 && status != 308 && method != "GET") {
          method = "GET";
          sends_body = false;
          headers = build_header_list(request, false);
        }
        url = std::move(target);
        continue;
      }
    }
    // Hands over the last line when the body did not end with LF.
    if (t.streaming && !t.stopped) deliver_lines(t, true);
    HttpResponse r;
    r.status = static_cast<std::uint16_t>(status);
    r.headers = std::move(t.headers);
    // A streamed reply leaves body empty; its lines went to the reader.
    if (!t.streaming) r.body = std::move(t.body);
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    // With manual redirects this is the last hop's URL, as libcurl only saw that one.
    r.effective_url = effective ? effective : url;
    r.stopped_early = t.stopped;
    return r;
  }
}

}  // namespace

// curl_global_init must not run concurrently, so call_once lets only the first caller run it.
void http_client_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

HttpOutcome http_perform(const HttpRequest& request) { return perform(request, nullptr); }

HttpOutcome http_stream_lines(const HttpRequest& request,
                              const std::function<bool(std::string_view line)>& on_line) {
  return perform(request, &on_line);
}

Result<UrlOrigin, std::string> parse_url_origin(std::string_view url) {
  UrlHandle u(curl_url());
  if (!u) return Err(std::string("unable to parse URL"));
  std::string text(url);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) return Err(std::string(curl_url_strerror(rc)));
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(u.get(), which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return Err(std::string("URL has no scheme, host or port"));
  UrlOrigin o;
  o.scheme = lower(*scheme);
  o.host = lower(*host);
  if (o.host.size() >= 2 && o.host.front() == '[' && o.host.back() == ']') {
    o.host = o.host.substr(1, o.host.size() - 2);
  }
  try {
    o.port = static_cast<std::uint32_t>(std::stoul(*port));
  } catch (...) {
    return Err(std::string("URL port is not a number"));
  }
  return o;
}


// ---- Pulled line stream ------------------------------------------------------------------

namespace {

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// What the current hop's reply is read for, decided when its head is complete.
enum class BodyUse { Unknown, Lines, ErrorBody, Discard };

}  // namespace

// The state of one pulled stream across its hops. The write callback fills buf, next_line takes
// lines from pos and calls pump when it needs more. use is fixed once the final head is known:
// Lines, ErrorBody for 400 or more (read whole), or Discard for a redirect the client follows.
struct HttpLineStream::Impl {
  HttpRequest request;  // owns the body libcurl sends
  EasyHandle easy;
  MultiHandle multi;
  HeaderList header_list;
  Transfer head;  // collects the reply head through the shared header callback
  char error_buffer[CURL_ERROR_SIZE] = {0};
  std::string method;
  std::string url;
  int hops = 0;
  Clock::time_point deadline{};
  bool has_deadline = false;

  BodyUse use = BodyUse::Unknown;
  bool attached = false;
  bool done = false;  // the current hop's transfer finished
  CURLcode result = CURLE_OK;
  bool over_cap = false;
  std::size_t tail = 0;  // bytes since the last line feed received

  std::string buf;
  std::size_t pos = 0;  // first unread byte of `buf`
  std::optional<HttpError> failure;
  bool ended = false;
  HttpResponse response;

  // Runs before the members are destroyed, so the easy handle leaves the multi handle while both
  // still exist.
  ~Impl() {
    if (attached) curl_multi_remove_handle(multi.get(), easy.get());
  }

  // A handle must be removed from the multi handle before it can be added again, so each hop
  // detaches first and then clears every per-hop field.
  std::optional<HttpError> start_hop() {
    CURL* h = easy.get();
    if (attached) {
      curl_multi_remove_handle(multi.get(), h);
      attached = false;
    }
    head.reset();
    use = BodyUse::Unknown;
    done = false;
    result = CURLE_OK;
    over_cap = false;
    tail = 0;
    buf.clear();
    pos = 0;
    set_hop(h, url, header_list.get(), method, request.body);
    if (has_deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return HttpError{"operation timed out"};
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    error_buffer[0] = '\0';
    if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return HttpError{"unable to start the HTTP transfer"};
    attached = true;
    return std::nullopt;
  }

  // Called from the write callback and on the blank line ending each head, whichever comes first;
  // the first final head fixes use and later calls do nothing.
  void mark_head_complete() {
    if (use != BodyUse::Unknown) return;
    long code = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return;  // an interim reply; the real head follows
    head.status = code;
    if (request.redirects == HttpRedirects::SameOrigin && is_followed_redirect(code)) {
      use = BodyUse::Discard;
    } else {
      use = code >= 400 ? BodyUse::ErrorBody : BodyUse::Lines;
    }
  }

  // One round of libcurl's work, waiting for the socket only when the round brought
  // nothing: what did arrive goes to the caller at once, not when more follows.
  std::optional<HttpError> pump() {
    // had and use_before tell whether this round gave the caller anything new to act on.
    const std::size_t had = buf.size();
    const BodyUse use_before = use;
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) return HttpError{curl_multi_strerror(mc)};
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done = true;
        result = msg->data.result;
      }
    }
    if (done || buf.size() != had || use != use_before) return std::nullopt;
    // Waits at most a second, or less near the deadline, so the deadline is checked at least once
    // a second.
    int wait_ms = 1000;
    if (has_deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return HttpError{"operation timed out"};
      wait_ms = static_cast<int>(std::min<long long>(left.count(), wait_ms));
    }
    mc = curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) return HttpError{curl_multi_strerror(mc)};
    return std::nullopt;
  }

  std::optional<HttpError> transfer_error() const {
    // Checked first because going over the cap ends the transfer with a write error whose libcurl
    // text would hide the reason.
    if (over_cap) {
      const std::string cap = std::to_string(request.max_body_bytes);
      return HttpError(use == BodyUse::Lines ? "line exceeds the limit of " + cap + " bytes"
                                             : "reply body exceeds the limit of " + cap + " bytes",
                       true, static_cast<std::uint16_t>(head.status.value_or(0)));
    }
    if (result != CURLE_OK) return HttpError{curl_text(result, error_buffer)};
    return std::nullopt;
  }

  // Opening: runs until the final reply's head is in (and, for 400 or more, its body).
  std::optional<HttpError> open() {
    // Each outer turn is one hop; the inner loop pumps until the transfer ends or a line reply's
    // head is known, so the lines themselves are left for next_line.
    for (;;) {
      if (auto e = start_hop()) return e;
      for (;;) {
        if (auto e = pump()) return e;
        if (done) break;
        if (use == BodyUse::Lines) break;
      }
      if (done && use != BodyUse::Lines) {
        // A failure after the head of a line reply shows once its lines are read.
        if (auto e = transfer_error()) return e;
        // A head still unclassified when the transfer ends is classified now from the final
        // status.
        if (use == BodyUse::Unknown) mark_head_complete();
      }
      if (use == BodyUse::Discard) {
        char* next = nullptr;
        curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &next);
        if (next && *next) {
          std::string target(next);
          if (auto refused = follow_same_origin_redirect(request, ++hops, url, target)) return refused;
          const long code = head.status.value_or(0);
          if (code != 307 && code != 308 && method != "GET") {
            method = "GET";
            header_list = build_header_list(request, false);
          }
          url = std::move(target);
          continue;
        }
        use = BodyUse::Lines;  // a redirect without a target is the final reply
      }
      response.status = static_cast<std::uint16_t>(head.status.value_or(0));
      response.headers = head.headers;
      response.effective_url = url;
      // An error reply is returned whole in response.body and the stream is ended, so read_line
      // gives no lines.
      if (use == BodyUse::ErrorBody) {
        response.body = std::move(buf);
        buf.clear();
        ended = true;
      }
      return std::nullopt;
    }
  }

  Result<std::optional<std::string>, HttpError> next_line() {
    // Once failed, every later call returns the same error; once ended, every call returns none.
    if (failure) return Err(*failure);
    if (ended) return std::optional<std::string>{};
    if (has_deadline && Clock::now() >= deadline) {
      failure = HttpError{"operation timed out"};
      return Err(*failure);
    }
    for (;;) {
      auto lf = buf.find('\n', pos);
      if (lf != std::string::npos) {
        std::string line = buf.substr(pos, lf - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pos = lf + 1;
        // Consumed bytes are erased only after 64 KiB, so short lines do not each shift the
        // buffer.
        if (pos >= 64 * 1024) {
          buf.erase(0, pos);
          pos = 0;
        }
        return std::optional<std::string>(std::move(line));
      }
      // An error at the end is reported before any unterminated last line, so a line cut off by a
      // failure is not handed out as complete.
      if (done) {
        if (auto e = transfer_error()) {
          failure = *e;
          return Err(*failure);
        }
        ended = true;
        if (pos == buf.size()) return std::optional<std::string>{};
        std::string line = buf.substr(pos);
        if (line.back() == '\r') line.pop_back();
        buf.clear();
        pos = 0;
        return std::optional<std::string>(std::move(line));
      }
      if (auto e = pump()) {
        failure = *e;
        return Err(*failure);
      }
    }
  }
};

namespace {

// A line reply measures each line against the cap, with tail holding what is already in of the
// current line. E.g. cap 10, tail 4 and piece "abcdefg\nxy": the first part is 7 bytes, 4 + 7 = 11
// > 10, so nothing of the piece is kept and the transfer aborts.
size_t line_stream_write(char* data, size_t size, size_t count, void* user) {
  auto& s = *static_cast<HttpLineStream::Impl*>(user);
  const size_t n = size * count;
  s.mark_head_complete();
  if (s.use == BodyUse::Discard) return n;
  const std::size_t cap = s.request.max_body_bytes;
  if (s.use == BodyUse::Lines) {
    // Every line the piece ends or continues is measured, not only its last.
    std::string_view chunk(data, n);
    std::size_t start = 0;
    for (;;) {
      const auto lf = chunk.find('\n', start);
      const std::size_t part = (lf == std::string_view::npos ? n : lf) - start;
      if (s.tail + part > cap) {
        // The complete lines before the long one are still read.
        s.buf.append(data, start);
        s.over_cap = true;
        return 0;
      }
      if (lf == std::string_view::npos) {
        s.tail += part;
        break;
      }
      s.tail = 0;
      start = lf + 1;
    }
  } else if (s.buf.size() + n > cap) {
    s.over_cap = true;
    return 0;
  }
  s.buf.append(data, n);
  return n;
}

// Feeds the shared header parser through head and classifies the reply at the blank line, so a
// reply with no body is classified too.
size_t line_stream_header(char* data, size_t size, size_t count, void* user) {
  auto& s = *static_cast<HttpLineStream::Impl*>(user);
  const size_t n = header_callback(data, size, count, &s.head);
  std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") s.mark_head_complete();
  return n;
}

}  // namespace

HttpLineStream::HttpLineStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpLineStream::HttpLineStream(HttpLineStream&&) noexcept = default;
HttpLineStream& HttpLineStream::operator=(HttpLineStream&&) noexcept = default;
HttpLineStream::~HttpLineStream() = default;

const HttpResponse& HttpLineStream::response() const { return impl_->response; }

Result<std::optional<std::string>, HttpError> HttpLineStream::read_line() { return impl_->next_line(); }

// The request is copied into the Impl so the body libcurl points at lives as long as the stream;
// the Impl is on the heap, so the pointer given to the callbacks survives moves of the stream.
Result<HttpLineStream, HttpError> open_http_line_stream(const HttpRequest& request) {
  for (const auto& h : request.headers) {
    if (splits_header(h.name) || splits_header(h.value)) {
      return Err(HttpError{"header " + h.name + " holds a line break or NUL and was not sent"});
    }
  }
  http_client_global_init();
  auto impl = std::make_unique<HttpLineStream::Impl>();
  impl->request = request;
  impl->easy.reset(curl_easy_init());
  impl->multi.reset(curl_multi_init());
  if (!impl->easy || !impl->multi) return Err(HttpError{"unable to create an HTTP transfer"});
  impl->method = request.method;
  impl->url = request.url;
  impl->has_deadline = request.timeout.count() > 0;
  impl->deadline = Clock::now() + request.timeout;
  impl->header_list = build_header_list(request, impl->method != "GET");
  impl->head.handle = impl->easy.get();

  CURL* h = impl->easy.get();
  apply_transfer_options(h, impl->request, impl->error_buffer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, line_stream_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, impl.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, line_stream_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, impl.get());
  // Returns only once the final head is in, so response() is ready as soon as the stream is.
  if (auto e = impl->open()) return Err(*e);
  return HttpLineStream(std::move(impl));
}

}  // namespace ov

/*
 * Exercises the daemon's HTTP client against FakeCloud, a local server that records each request
 * it gets and replays scripted replies, chunks, delays and dropped connections. http_perform sends
 * one request and returns the whole reply. http_stream_lines pushes each reply line to a callback
 * that may stop it early. open_http_line_stream returns a stream that the caller pulls lines from
 * with read_line until an empty optional marks the end. All three share the request's fields:
 * headers sent as given, a size cap that counts decoded bytes (and each line when streaming), a
 * timeout, an https_only switch and a redirect policy that by default follows only redirects to
 * the same origin, as parse_url_origin reduces it.
 */
#include "daemon/core/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/fake_cloud.hpp"

namespace ov {
namespace {

using ov::test::FakeCloud;
using ov::test::FakeReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds a POST to the fake server with an empty JSON body by default and a ten-second timeout, so
// a hung request fails the test instead of stalling it.
HttpRequest post(const FakeCloud& cloud, const std::string& target, std::string body = "{}") {
  HttpRequest r;
  r.method = "POST";
  r.url = cloud.base_url() + target;
  r.body = std::move(body);
  r.timeout = std::chrono::seconds(10);
  return r;
}

TEST(HttpClientTest, SendsHeadersInOrderAndAddsNothingOfItsOwn) {
  FakeCloud cloud;
  cloud.set_reply("/echo", FakeReply{200, "ok", "text/plain", {}, {}, {}});
  // Over 1 MiB: libcurl would ask for "Expect: 100-continue" on its own.
  auto request = post(cloud, "/echo", std::string(2 * 1024 * 1024, 'x'));
  // The header order is not alphabetical and one value is empty. The names FakeCloud records must
  // come out as exactly these four, in this order.
  request.headers = {{"Zeta", "1"}, {"Alpha", "2"}, {"User-Agent", "ua/1"}, {"X-Empty", ""}};
  auto reply = http_perform(request);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "ok");
  auto seen = cloud.requests().at(0);
  EXPECT_THAT(seen.header_names(), ElementsAre("Zeta", "Alpha", "User-Agent", "X-Empty"));
  // An empty value still reaches the server as a header with nothing after the colon; it is not
  // dropped.
  EXPECT_EQ(seen.header("X-Empty"), "");
  EXPECT_EQ(seen.body.size(), 2u * 1024 * 1024);
}

TEST(HttpClientTest, HeaderThatWouldSplitTheRequestIsNotSent) {
  FakeCloud cloud;
  cloud.set_reply("/echo", FakeReply{200, "ok", "text/plain", {}, {}, {}});
  // Each value would end the header line early: a LF followed by a second header, a lone CR, and a
  // NUL built with an explicit length so that the string is not cut short at it.
  for (const std::string& value : {std::string("a\nInjected: 1"), std::string("a\rb"), std::string("a\0b", 3)}) {
    auto request = post(cloud, "/echo");
    request.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer " + value}};
    auto reply = http_perform(request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "header Authorization holds a line break or NUL and was not sent");
  }
  // Checking happens before any connection is made: none of the three attempts reached the server.
  EXPECT_TRUE(cloud.requests().empty());
}

TEST(HttpClientTest, OverTheCapCarriesTheStatus) {
  FakeCloud cloud;
  // The body is 2048 bytes against a cap of 1024. The error must still carry the 503 status, so
  // the status is not lost together with the body.
  cloud.set_reply("/big", FakeReply{503, std::string(2048, 'x'), "text/plain", {}, {}, {}});
  auto request = post(cloud, "/big");
  request.max_body_bytes = 1024;
  auto reply = http_perform(request);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().over_cap);
  EXPECT_EQ(reply.error().status, 503);
  EXPECT_EQ(reply.error().message, "reply body exceeds the limit of 1024 bytes");
}

TEST(HttpClientTest, SendsAHeaderWhoseValueIsOnlySpaces) {
  FakeCloud cloud;
  cloud.set_reply("/echo", FakeReply{200, "ok", "text/plain", {}, {}, {}});
  auto request = post(cloud, "/echo");
  // libcurl drops a "Name:   " line on its own; the header must still go out.
  request.headers = {{"Accept", "application/json"}, {"X-Blank", "   "}, {"User-Agent", "ua/1"}};
  ASSERT_TRUE(http_perform(request));
  auto seen = cloud.requests().at(0);
  // The blank-valued header keeps its place between the other two.
  EXPECT_THAT(seen.header_names(), ElementsAre("Accept", "X-Blank", "User-Agent"));
}

TEST(HttpClientTest, SendsThePathExactlyAsWritten) {
  FakeCloud cloud;
  // Dot segments and percent escapes are left as they are, so the server sees the target byte for
  // byte.
  auto request = post(cloud, "/a/../b/./c%2Fd%20e");
  ASSERT_TRUE(http_perform(request));
  EXPECT_EQ(cloud.requests().at(0).target, "/a/../b/./c%2Fd%20e");
}

TEST(HttpClientTest, DecodesGzipAndCapsTheDecodedBody) {
  FakeCloud cloud;
  // The body is 600002 bytes, almost all spaces, which compresses to very little. FakeCloud sends
  // it gzipped, as the content-encoding header shows.
  std::string big = "[" + std::string(600000, ' ') + "]";
  cloud.set_reply("/big", FakeReply{200, big, "application/json", {}, {}, {}});
  auto request = post(cloud, "/big");
  auto reply = http_perform(request);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, big);
  // The reply still reports its gzip encoding, although the body handed back is the decoded text.
  EXPECT_EQ(reply->header("content-encoding"), "gzip");
  EXPECT_THAT(cloud.requests().at(0).header("Accept-Encoding").value_or(""), HasSubstr("gzip"));

  // The compressed reply is small; the cap holds for what it expands to.
  request.max_body_bytes = 100000;
  auto capped = http_perform(request);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message, "reply body exceeds the limit of 100000 bytes");
}

TEST(HttpClientTest, HttpsOnlyRefusesPlainHttpBeforeConnecting) {
  FakeCloud cloud;
  auto request = post(cloud, "/echo");
  // The fake server speaks plain http, so https_only must fail. An empty request log shows that
  // the failure came before any connection.
  request.https_only = true;
  auto reply = http_perform(request);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(cloud.requests().empty());
}

TEST(HttpClientTest, TransportFailuresAreErrors) {
  FakeCloud cloud;
  // The server waits 1500 ms before replying, well past the 300 ms timeout set below, so the error
  // must name the time-out.
  cloud.delay("/slow", std::chrono::milliseconds(1500));
  auto slow = post(cloud, "/slow");
  slow.timeout = std::chrono::milliseconds(300);
  auto timed_out = http_perform(slow);
  ASSERT_FALSE(timed_out);
  EXPECT_THAT(timed_out.error().message, HasSubstr("timed out"));

  cloud.drop_connection("/drop");
  // A connection closed without a reply is an error, not an empty reply.
  EXPECT_FALSE(http_perform(post(cloud, "/drop")));

  HttpRequest ftp;
  ftp.url = "ftp://127.0.0.1:" + std::to_string(cloud.port()) + "/x";
  // An ftp URL fails even though it points at a live port.
  EXPECT_FALSE(http_perform(ftp));

  HttpRequest bad;
  bad.url = "not a url";
  EXPECT_FALSE(http_perform(bad));
}

TEST(HttpClientTest, SameOriginRedirectsKeepOrDropThePostBody) {
  FakeCloud cloud;
  // A 307 keeps the method and body across the redirect, while a 302 turns the POST into a GET
  // without a body, as the landing requests record.
  cloud.set_reply("/keep", FakeReply{307, "", "text/plain", {{"Location", "/landing"}}, {}, {}});
  cloud.set_reply("/switch", FakeReply{302, "", "text/plain", {{"Location", "/landing"}}, {}, {}});
  cloud.set_reply("/landing", FakeReply{200, "{\"landed\":true}", "application/json", {}, {}, {}});

  auto kept = http_perform(post(cloud, "/keep", "{\"a\":1}"));
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(kept->status, 200);
  EXPECT_EQ(kept->body, "{\"landed\":true}");
  auto landing = cloud.requests_to("/landing");
  ASSERT_EQ(landing.size(), 1u);
  EXPECT_EQ(landing[0].method, "POST");
  EXPECT_EQ(landing[0].body, "{\"a\":1}");

  // The log is cleared so that requests_to counts only the /landing request of the second run.
  cloud.clear_log();
  auto switched = http_perform(post(cloud, "/switch", "{\"a\":1}"));
  ASSERT_TRUE(switched);
  landing = cloud.requests_to("/landing");
  ASSERT_EQ(landing.size(), 1u);
  EXPECT_EQ(landing[0].method, "GET");
  EXPECT_EQ(landing[0].body, "");
}

TEST(HttpClientTest, RedirectPolicies) {
  FakeCloud cloud;
  FakeCloud elsewhere;
  // /away points to a second server on another port, and so to another origin. /loop redirects to
  // itself.
  cloud.set_reply("/away", FakeReply{308, "", "text/plain", {{"Location", elsewhere.base_url() + "/x"}}, {}, {}});
  cloud.set_reply("/loop", FakeReply{307, "", "text/plain", {{"Location", "/loop"}}, {}, {}});
  elsewhere.set_reply("/x", FakeReply{200, "there", "text/plain", {}, {}, {}});

  auto refused = http_perform(post(cloud, "/away"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "redirect to " + elsewhere.base_url() + "/x refused: not the same scheme, host and port");
  EXPECT_EQ(elsewhere.requests().size(), 0u);

  auto looping = http_perform(post(cloud, "/loop"));
  ASSERT_FALSE(looping);
  EXPECT_THAT(looping.error().message, HasSubstr("too many redirects"));
  // Six requests reach /loop: the first one and five redirects followed before the client gives
  // up.
  EXPECT_EQ(cloud.count("/loop"), 6u);

  auto request = post(cloud, "/away");
  // Refuse hands back the 308 itself without following it. Any follows it even to the other
  // origin.
  request.redirects = HttpRedirects::Refuse;
  auto as_is = http_perform(request);
  ASSERT_TRUE(as_is);
  EXPECT_EQ(as_is->status, 308);

  request.redirects = HttpRedirects::Any;
  auto followed = http_perform(request);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->body, "there");
}

TEST(HttpClientTest, StreamsLinesAsTheyArrive) {
  FakeCloud cloud;
  // Lines cross chunk boundaries ("da" + "ta: two"), end in CRLF or in LF, include an empty line,
  // and the last one has no newline at all. Each arrives as its own line with its ending removed.
  FakeReply events{200, "", "text/event-stream", {}, {"data: one\r\n", "da", "ta: two\n\n", "tail"}, {}};
  events.chunk_delay = std::chrono::milliseconds(20);
  cloud.set_reply("/events", events);
  std::vector<std::string> lines;
  auto reply = http_stream_lines(post(cloud, "/events"), [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_FALSE(reply->stopped_early);
  EXPECT_THAT(lines, ElementsAre("data: one", "data: two", "", "tail"));

  lines.clear();
  // Returning false after the first line stops the reading, and the reply reports that it stopped
  // early.
  auto stopped = http_stream_lines(post(cloud, "/events"), [&](std::string_view line) {
    lines.emplace_back(line);
    return false;
  });
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->stopped_early);
  EXPECT_THAT(lines, ElementsAre("data: one"));

  // With /events failing with 503, the call still succeeds. The status and the "busy" body come
  // back in the reply instead of reaching the callback as lines.
  cloud.fail("/events", 503, 1, "busy");
  auto failed = http_stream_lines(post(cloud, "/events"), [&](std::string_view) { return true; });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 503);
  EXPECT_EQ(failed->body, "busy");
}

// Every line of an open stream, then what ended it ("" for a clean end).
std::pair<std::vector<std::string>, std::string> drain(HttpLineStream& stream) {
  std::vector<std::string> lines;
  for (;;) {
    // read_line has three outcomes: an error ends the drain with its message, an empty optional is
    // a clean end, and anything else is one line.
    auto line = stream.read_line();
    if (!line) return {lines, line.error().message};
    if (!*line) return {lines, ""};
    lines.push_back(**line);
  }
}

TEST(HttpLineStreamTest, GivesEachLineThenTheEndWhenAsked) {
  FakeCloud cloud;
  // The last chunk is "tail\r" with no LF. The lone CR is still stripped when the stream ends.
  FakeReply events{200, "", "text/event-stream", {{"X-Run", "r1"}}, {"data: one\r\n", "da", "ta: two\n\n", "tail\r"}, {}};
  events.chunk_delay = std::chrono::milliseconds(20);
  cloud.set_reply("/events", events);
  auto stream = open_http_line_stream(post(cloud, "/events"));
  ASSERT_TRUE(stream) << stream.error().message;
  EXPECT_EQ(stream->response().status, 200);
  // The header is looked up in lower case yet found as X-Run, so lookups ignore case.
  EXPECT_EQ(stream->response().header("x-run"), "r1");
  auto [lines, end] = drain(*stream);
  EXPECT_THAT(lines, ElementsAre("data: one", "data: two", "", "tail"));
  EXPECT_EQ(end, "");
  // The end stays the end.
  auto again = stream->read_line();
  // Reading past the end keeps returning an empty optional, not an error.
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST(HttpLineStreamTest, AnErrorStatusComesWithItsBodyAndNoLines) {
  FakeCloud cloud;
  cloud.set_reply("/events", FakeReply{404, "no such run", "text/plain", {}, {}, {}});
  auto stream = open_http_line_stream(post(cloud, "/events"));
  ASSERT_TRUE(stream) << stream.error().message;
  // For an error status the body is already in response() once the stream opens, and the stream
  // then yields no lines.
  EXPECT_EQ(stream->response().status, 404);
  EXPECT_EQ(stream->response().body, "no such run");
  auto [lines, end] = drain(*stream);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(end, "");
}

TEST(HttpLineStreamTest, TheCallerMayWaitBetweenLinesWhileTheConnectionStaysOpen) {
  FakeCloud cloud;
  FakeReply events{200, "", "text/event-stream", {}, {"first\n", "second\n"}, {}};
  events.chunk_delay = std::chrono::milliseconds(50);
  cloud.set_reply("/events", events);
  cloud.set_reply("/side", FakeReply{200, "side", "text/plain", {}, {}, {}});
  auto stream = open_http_line_stream(post(cloud, "/events"));
  ASSERT_TRUE(stream);
  auto first = stream->read_line();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "first");
  // Another request and a pause between two reads, as a chunk post or an approval wait.
  auto side = http_perform(post(cloud, "/side"));
  ASSERT_TRUE(side);
  EXPECT_EQ(side->body, "side");
  // The 200 ms pause is longer than the 50 ms gap before "second", so that line is waiting when
  // reading resumes, and the same connection must still deliver it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto [lines, end] = drain(*stream);
  EXPECT_THAT(lines, ElementsAre("second"));
  EXPECT_EQ(end, "");
}

TEST(HttpLineStreamTest, OneDeadlineCoversOpeningAndEveryRead) {
  FakeCloud cloud;
  FakeReply stall{200, "", "text/event-stream", {}, {"early\n", "late\n"}, {}};
  // The 1500 ms gap before "late" outlasts the 400 ms timeout, so the deadline runs from opening,
  // not from the last read.
  stall.chunk_delay = std::chrono::milliseconds(1500);
  cloud.set_reply("/events", stall);
  auto request = post(cloud, "/events");
  request.timeout = std::chrono::milliseconds(400);
  auto stream = open_http_line_stream(request);
  ASSERT_TRUE(stream) << stream.error().message;
  auto [lines, end] = drain(*stream);
  EXPECT_THAT(lines, ElementsAre("early"));
  EXPECT_THAT(end, HasSubstr("timed out"));

  // A read after the deadline fails even when the lines are already here.
  cloud.set_reply("/ready", FakeReply{200, "", "text/event-stream", {}, {"a\nb\n"}, {}});
  request = post(cloud, "/ready");
  request.timeout = std::chrono::milliseconds(300);
  auto ready = open_http_line_stream(request);
  ASSERT_TRUE(ready);
  // Sleeping 400 ms passes the 300 ms deadline even though both lines were sent at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto late = ready->read_line();
  ASSERT_FALSE(late);
  EXPECT_THAT(late.error().message, HasSubstr("timed out"));
}

TEST(HttpLineStreamTest, LinesAreGivenAsTheyArriveNotWhenMoreFollows) {
  // Two lines arrive well before the deadline, then the server goes quiet until long after
  // it: both lines are the caller's at once, and only then the time-out.
  FakeCloud cloud;
  // "a" has no newline, so it joins the next chunk to give "afirst". After the second chunk the
  // server sleeps 2500 ms, far past the 1000 ms deadline, so both full lines must be handed over
  // before that wait.
  FakeReply quiet{200, "", "text/event-stream", {}, {"a", "first\nsecond\n", "late\n"}, {}};
  quiet.chunk_delay = std::chrono::milliseconds(300);
  quiet.after_chunk = [](std::size_t i) {
    if (i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  };
  cloud.set_reply("/events", quiet);
  auto request = post(cloud, "/events");
  request.timeout = std::chrono::milliseconds(1000);
  auto stream = open_http_line_stream(request);
  ASSERT_TRUE(stream) << stream.error().message;
  auto [lines, end] = drain(*stream);
  EXPECT_THAT(lines, ElementsAre("afirst", "second"));
  EXPECT_THAT(end, HasSubstr("timed out"));
}

TEST(HttpLineStreamTest, ALineOverTheCapIsAnError) {
  // However the reply is cut into pieces: the long line alone, inside one piece between two
  // others, or ending in a later piece.
  const std::string x40(40, 'x');
  const std::vector<std::vector<std::string>> layouts = {
      {"short\n", x40, "\n"},
      {"short\n" + x40 + "\nafter\n"},
      {"short\n" + std::string(10, 'x'), std::string(10, 'x') + "\nafter\n"},
  };
  for (const auto& chunks : layouts) {
    FakeCloud cloud;
    FakeReply reply{200, "", "text/event-stream", {}, chunks, {}};
    reply.chunk_delay = std::chrono::milliseconds(20);
    cloud.set_reply("/events", reply);
    auto request = post(cloud, "/events");
    // A 16-byte cap: "short" fits, but the 40-byte line does not. In the third layout the 20-byte
    // line is split 10 and 10 across chunks, so the cap counts across chunk boundaries.
    request.max_body_bytes = 16;
    auto stream = open_http_line_stream(request);
    ASSERT_TRUE(stream);
    auto [lines, end] = drain(*stream);
    // The chunk count (3, 1 or 2) tags each failure with the layout that caused it.
    EXPECT_THAT(lines, ElementsAre("short")) << chunks.size();
    EXPECT_EQ(end, "line exceeds the limit of 16 bytes") << chunks.size();

    // The pushed reader holds to the same cap.
    std::vector<std::string> pushed;
    auto outcome = http_stream_lines(request, [&](std::string_view line) {
      pushed.emplace_back(line);
      return true;
    });
    ASSERT_FALSE(outcome) << chunks.size();
    // The pushed reader reports the same overflow through over_cap, after delivering the lines
    // that came before it.
    EXPECT_TRUE(outcome.error().over_cap) << chunks.size();
    EXPECT_THAT(pushed, ElementsAre("short")) << chunks.size();
  }
}

TEST(HttpLineStreamTest, RedirectsAndTransportFailures) {
  FakeCloud cloud;
  FakeCloud elsewhere;
  cloud.set_reply("/moved", FakeReply{307, "", "text/plain", {{"Location", "/events"}}, {}, {}});
  cloud.set_reply("/away", FakeReply{307, "", "text/plain", {{"Location", elsewhere.base_url() + "/x"}}, {}, {}});
  cloud.set_reply("/events", FakeReply{200, "", "text/event-stream", {}, {"data: here\n"}, {}});
  auto moved = open_http_line_stream(post(cloud, "/moved"));
  ASSERT_TRUE(moved) << moved.error().message;
  // The same-origin 307 is followed while opening, and effective_url reports where the stream
  // ended up.
  EXPECT_EQ(moved->response().effective_url, cloud.base_url() + "/events");
  EXPECT_THAT(drain(*moved).first, ElementsAre("data: here"));

  auto away = open_http_line_stream(post(cloud, "/away"));
  ASSERT_FALSE(away);
  // A redirect to another origin fails the opening itself, and the other server never sees a
  // request.
  EXPECT_THAT(away.error().message, HasSubstr("refused: not the same scheme, host and port"));
  EXPECT_EQ(elsewhere.requests().size(), 0u);

  cloud.drop_connection("/drop");
  EXPECT_FALSE(open_http_line_stream(post(cloud, "/drop")));
}

TEST(HttpClientTest, UrlOrigins) {
  struct Case {
    const char* url;
    UrlOrigin origin;
  } cases[] = {
      {"https://Cloud.Example/x", {"https", "cloud.example", 443}},
      {"HTTP://127.0.0.1/x", {"http", "127.0.0.1", 80}},
      {"http://[::1]:8080/", {"http", "::1", 8080}},
      {"https://cloud.example:443", {"https", "cloud.example", 443}},
  };
  for (const auto& c : cases) {
    auto o = parse_url_origin(c.url);
    ASSERT_TRUE(o) << c.url;
    EXPECT_EQ(o.value(), c.origin) << c.url;
  }
  // A relative path has no scheme or host, so it has no origin.
  EXPECT_FALSE(parse_url_origin("/relative/path"));
}

}  // namespace
}  // namespace ov

/*
 * Tests refreshing provider model catalogs. refresh_provider_catalogs walks the configured
 * providers in order and fetches each model list from a FakeCloud through http_get_body. It parses
 * the reply with the parser for that kind and stores one ProviderCatalogState per provider in the
 * sync state. Refresher fixes the clock and keeps one CatalogFailureMemory across runs. That lets
 * the tests show that a failed provider keeps its previous catalog, warns once, and is not asked
 * again until 900 seconds have passed. Other tests pin the request headers, the body size cap,
 * timeouts, redirect rules and both reply parsers directly.
 */
#include "daemon/agent_config/provider_catalog.hpp"

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "support/log_capture.hpp"
#include "support/fake_cloud.hpp"
#include "daemon/agent_config/provider_samples.hpp"

namespace ov::agent_config {
namespace {

using test_samples::provider_entry;

using namespace std::chrono_literals;

using ov::test::LogCapture;

// A refresh on a fixed clock with its own memory of failures.
struct Refresher {
  // Seconds since the Unix epoch. 1'000'000 is 11 days 13 h 46 min 40 s, which is why a fresh
  // catalog shows 1970-01-12T13:46:40Z.
  std::uint64_t now = 1'000'000;
  // Shared by every run() call, so a later run sees which providers failed in an earlier one.
  CatalogFailureMemory failures;
  void run(ProviderConfigSyncState& state, std::chrono::milliseconds timeout = 5s) {
    // The clock lambda reads now on each call, so a test moves time between runs simply by
    // changing now.
    refresh_provider_catalogs(state, timeout, CatalogRefreshSeams{[this] { return now; }, &failures});
  }
};


// Pairs each name from header_names() with its value, in that order. A name with no value shows as
// "?".
std::vector<std::pair<std::string, std::string>> non_transport_headers(const ov::test::RecordedRequest& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& name : r.header_names()) out.emplace_back(name, r.header(name).value_or("?"));
  return out;
}

TEST(ProviderCatalogTest, ThreeReplyShapesAndTheirRequests) {
  ov::test::FakeCloud cloud;
  const std::string base = cloud.base_url();
  // ' x ' trims to a duplicate of 'x'. Empty ids, numeric ids, bare strings and id-less objects
  // are dropped, which leaves the sorted list {"b", "x"}.
  cloud.set_reply("/v1/models", {200, R"({"object":"list","data":[{"id":" x "},{"id":""},{"id":5},{"id":"x"},)"
                                      R"({"id":"b"},"junk",{"name":"no-id"}]})"});
  // The 'models/' prefix is stripped and duplicates removed. displayName is used only when name is
  // absent ('c'). A blank name gives nothing rather than falling back, and a numeric name is
  // dropped, which leaves a, b, c.
  cloud.set_reply("/g/v1beta/models",
                  {200, R"({"models":[{"name":"models/b"},{"name":"models/a"},{"name":"models/a"},)"
                        R"({"displayName":"c"},{"name":"  ","displayName":"not-used"},{"name":7}]})"});
  cloud.set_reply("/openai/deployments?api-version=2024-06-01", {200, R"({"data":[{"id":"gpt-4o"}]})"});

  ProviderConfigSyncState state;
  // 'OpenAI' normalizes to 'open-ai'. URLs, keys and the version are trimmed, and extra trailing
  // slashes collapse before the path is appended: "/g/v1beta//" requests "/g/v1beta/models".
  state.providers = {provider_entry("OpenAI", {{"base_url", " " + base + "/v1/ "}}, {{"api_key", " sk-1 "}}),
                     provider_entry("google", {{"base_url", base + "/g/v1beta//"}}, {{"api_key", "g-key"}}),
                     provider_entry("azure-open-ai", {{"endpoint", base + "/"}, {"api_version", " 2024-06-01 "}},
                           {{"api_key", "az"}})};
  Refresher r;
  r.run(state);

  ASSERT_EQ(state.catalogs.size(), 3u);
  // The label is the trimmed URL with its trailing slash kept. The key state is "saved", and both
  // timestamp forms come from the fixed clock.
  EXPECT_EQ(state.catalogs[0], (ProviderCatalogState{"open-ai", base + "/v1/", "saved", "1970-01-12T13:46:40Z",
                                                     1'000'000, {"b", "x"}}));
  EXPECT_EQ(state.catalogs[1].kind, "google");
  EXPECT_EQ(state.catalogs[1].models, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(state.catalogs[2].kind, "azure-open-ai");
  EXPECT_EQ(state.catalogs[2].endpoint_label, base + "/");
  EXPECT_EQ(state.catalogs[2].models, (std::vector<std::string>{"gpt-4o"}));

  auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 3u);
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(requests[0].target, "/v1/models");
  // Each kind sends its key in its own header: "Authorization: Bearer", "x-goog-api-key" or
  // "api-key". Accept and User-Agent come first in all three.
  EXPECT_EQ(non_transport_headers(requests[0]),
            (H{{"Accept", "application/json"}, {"User-Agent", "yelt-ov-daemon/0.1.0"}, {"Authorization", "Bearer sk-1"}}));
  EXPECT_EQ(requests[1].target, "/g/v1beta/models");
  EXPECT_EQ(non_transport_headers(requests[1]),
            (H{{"Accept", "application/json"}, {"User-Agent", "yelt-ov-daemon/0.1.0"}, {"x-goog-api-key", "g-key"}}));
  EXPECT_EQ(requests[2].target, "/openai/deployments?api-version=2024-06-01");
  EXPECT_EQ(non_transport_headers(requests[2]),
            (H{{"Accept", "application/json"}, {"User-Agent", "yelt-ov-daemon/0.1.0"}, {"api-key", "az"}}));
}

TEST(ProviderCatalogTest, NoKeyHeaderWithoutAKeyAndAzureWithoutVersion) {
  ov::test::FakeCloud cloud;
  cloud.set_reply("*", {200, R"({"data":[]})"});
  ProviderConfigSyncState state;
  // A whitespace-only key counts as no key. An azure entry with no api_version still asks, with an
  // empty api-version value.
  state.providers = {provider_entry("ollama", {{"base_url", cloud.base_url() + "/v1"}}, {{"api_key", "   "}}),
                     provider_entry("azure-open-ai", {{"endpoint", cloud.base_url()}})};
  Refresher r;
  r.run(state);
  auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header_names(), (std::vector<std::string>{"Accept", "User-Agent"}));
  EXPECT_EQ(requests[1].target, "/openai/deployments?api-version=");
  EXPECT_EQ(requests[1].header_names(), (std::vector<std::string>{"Accept", "User-Agent"}));
  // A blank key on ollama gives "not-required" rather than "missing".
  EXPECT_EQ(state.catalogs[0].api_key_state, "not-required");
}

TEST(ProviderCatalogTest, FetchErrors) {
  ov::test::FakeCloud cloud;
  const std::string url = cloud.base_url() + "/m";
  const std::string long_body(200, 'z');
  struct Case {
    std::string name;
    ov::test::FakeReply reply;
    std::string error;
  };
  // One byte past kProviderCatalogMaxBodyBytes, which the error text shows as 10485760.
  const std::string over_cap(kProviderCatalogMaxBodyBytes + 1, ' ');
  // An error status quotes the first 160 body characters followed by "...". A body that is not
  // UTF-8 or is over the cap is left out of an error-status message. On a 200 reply, the same
  // conditions become read failures instead.
  const std::vector<Case> cases = {
      {"error status", {500, long_body, "text/plain"},
       "Provider catalog request to " + url + " returned HTTP 500: " + std::string(160, 'z') + "..."},
      {"error status with a non-UTF-8 body", {503, "\xff\xfe", "text/plain"},
       "Provider catalog request to " + url + " returned HTTP 503: "},
      {"over the cap", {200, over_cap},
       "Failed to read provider catalog from " + url + ": reply body exceeds the limit of 10485760 bytes"},
      {"over the cap on an error status", {502, over_cap}, "Provider catalog request to " + url + " returned HTTP 502: "},
      {"not UTF-8", {200, "{\"data\":[\"\xc3\x28\"]}"},
       "Failed to read provider catalog from " + url + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    cloud.set_reply("/m", c.reply);
    auto r = http_get_body(url, {}, 5s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
  }
  // Exactly at the cap is read.
  cloud.set_reply("/m", {200, std::string(kProviderCatalogMaxBodyBytes, ' ')});
  // The cap is inclusive: a body of exactly the limit is returned whole.
  EXPECT_EQ(http_get_body(url, {}, 5s).value().size(), kProviderCatalogMaxBodyBytes);

  cloud.set_reply("/m", {200, "{}"});
  // The reply is delayed 2 s against a 200 ms timeout, so the request fails with the transport
  // "failed:" form of the message.
  cloud.delay("/m", 2s);
  auto slow = http_get_body(url, {}, 200ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().display().rfind("Provider catalog request to " + url + " failed: ", 0), 0u)
      << slow.error().display();

  // A header value with a line break is refused before any connection is made, so the fake cloud
  // never records the request.
  auto refused = http_get_body(cloud.base_url() + "/none", {{"Authorization", "Bearer a\nb"}}, 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Provider catalog request to " + cloud.base_url() +
                                           "/none failed: header Authorization holds a line break or NUL and was "
                                           "not sent");
  EXPECT_EQ(cloud.count("/none"), 0u);
}

TEST(ProviderCatalogTest, RedirectsStayOnTheOriginAndAreBounded) {
  ov::test::FakeCloud cloud;
  ov::test::FakeCloud elsewhere;
  elsewhere.set_reply("*", {200, R"({"data":[{"id":"stolen"}]})"});
  // Builds the chain /hop1 → … → /hop6 → /final. Starting at /hop2 takes five redirects and
  // starting at /hop1 takes six.
  for (int i = 1; i <= 6; ++i) {
    cloud.set_reply("/hop" + std::to_string(i),
                    {302, "", "text/plain", {{"Location", i == 6 ? "/final" : "/hop" + std::to_string(i + 1)}}});
  }
  cloud.set_reply("/final", {200, R"({"data":[{"id":"m"}]})"});
  cloud.set_reply("/away", {302, "", "text/plain", {{"Location", elsewhere.base_url() + "/v1/models"}}});

  EXPECT_TRUE(http_get_body(cloud.base_url() + "/hop2", {}, 5s)) << "five redirects";
  // Six hops exceed the limit of five. The message names the starting URL, not the hop where it
  // stopped.
  auto six = http_get_body(cloud.base_url() + "/hop1", {}, 5s);
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().display(),
            "Provider catalog request to " + cloud.base_url() + "/hop1 failed: too many redirects (more than 5)");

  // A redirect to a different origin is refused before it is followed, so the Authorization value
  // never reaches the other server.
  auto away = http_get_body(cloud.base_url() + "/away", {{"Authorization", "Bearer secret-key"}}, 5s);
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().display(), "Provider catalog request to " + cloud.base_url() + "/away failed: redirect to " +
                                        elsewhere.base_url() + "/v1/models refused: not the same scheme, host and port");
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(ProviderCatalogTest, ReplyParsers) {
  struct Case {
    std::string body;
    std::string data;    // parse_data_array_field_values: ids joined by "," or the error
    std::string google;  // parse_google_model_names
  };
  // Both parsers reject a top-level array and a field of the wrong type. With a repeated key the
  // last value wins, so "data" then 7 is rejected and {"id":"c","id":"b"} yields 'b'. Ids are
  // de-duplicated and sorted, and only one 'models/' prefix is stripped.
  const std::vector<Case> cases = {
      {R"([{"id":"x"}])", "Provider catalog response did not contain a JSON 'data' array",
       "Google catalog response did not contain a JSON 'models' array"},
      {R"({"data":{"id":"x"},"models":"x"})", "Provider catalog response did not contain a JSON 'data' array",
       "Google catalog response did not contain a JSON 'models' array"},
      {R"({"data":[{"id":"a"}],"data":7})", "Provider catalog response did not contain a JSON 'data' array",
       "Google catalog response did not contain a JSON 'models' array"},
      {R"({"data":[{"id":"c","id":"b"},{"id":"a"},{"id":"a"}],"models":[{"name":"models/models/x"}]})", "a,b",
       "models/x"},
      {R"({"data":[]} x)", "JSON error: trailing characters at line 1 column 13",
       "JSON error: trailing characters at line 1 column 13"},
      {"", "JSON error: EOF while parsing a value at line 1 column 0",
       "JSON error: EOF while parsing a value at line 1 column 0"},
  };
  // Turns a result into comparable text: the error message, or the values joined by commas.
  auto join = [](const DResult<std::vector<std::string>>& r) {
    if (!r) return r.error().display();
    std::string out;
    for (const auto& s : r.value()) out += (out.empty() ? "" : ",") + s;
    return out;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join(parse_data_array_field_values(c.body)), c.data) << c.body;
    EXPECT_EQ(join(parse_google_model_names(c.body)), c.google) << c.body;
  }
}

TEST(ProviderCatalogTest, FailedProvidersKeepTheirLastCatalogAndWarnOnce) {
  ov::test::FakeCloud cloud;
  cloud.set_reply("/bad/models", {401, R"({"error":"invalid api key"})"});
  cloud.set_reply("/good/models", {200, R"({"data":[{"id":"fresh"}]})"});
  // old_openai is the later of two stored open-ai catalogs. gone is a google catalog whose kind
  // has no provider left.
  const ProviderCatalogState old_openai{"open-ai", "https://old", "missing", "1970-01-01T00:00:09Z", 9, {"old-model"}};
  const ProviderCatalogState gone{"google", "https://g", "saved", std::nullopt, std::nullopt, {"g"}};

  ProviderConfigSyncState state;
  // The five providers are two open-ai entries at /bad (one with a key, one without), an ollama
  // entry that succeeds, an open-ai-compatible entry with no base URL, and the unsupported
  // "Mistral".
  state.providers = {provider_entry("open-ai", {{"base_url", cloud.base_url() + "/bad"}}, {{"api_key", "k"}}),
                     provider_entry("open-ai", {{"base_url", cloud.base_url() + "/bad/"}}),
                     provider_entry("ollama", {{"base_url", cloud.base_url() + "/good"}}),
                     provider_entry("open-ai-compatible"), provider_entry("Mistral")};
  // Stored catalogs are found by kind, and when two share a kind a failing provider keeps the
  // later one. Both open-ai entries therefore get old_openai.
  state.catalogs = {ProviderCatalogState{"open-ai", "older", "saved", std::nullopt, std::nullopt, {}}, old_openai, gone};

  LogCapture logs;
  Refresher r;
  r.run(state);
  ASSERT_EQ(state.catalogs.size(), 5u);
  EXPECT_EQ(state.catalogs[0], old_openai);  // the later of two old catalogs of the kind
  EXPECT_EQ(state.catalogs[1], old_openai);
  EXPECT_EQ(state.catalogs[2].models, std::vector<std::string>{"fresh"});
  // With no stored catalog, a failing provider gets an empty one built from its entry. The
  // compatible kind has no endpoint label and needs no key.
  EXPECT_EQ(state.catalogs[3], (ProviderCatalogState{"open-ai-compatible", "", "not-required", std::nullopt,
                                                     std::nullopt, {}}));
  // The unsupported kind keeps its name as given and gets the default open-ai address with a
  // missing key.
  EXPECT_EQ(state.catalogs[4], (ProviderCatalogState{"Mistral", "https://api.openai.com/v1", "missing", std::nullopt,
                                                     std::nullopt, {}}));

  // There are four warnings, one per failed provider, and the ollama success logs nothing. The
  // first detail is shown as "<redacted>", while the later details keep their text.
  ASSERT_EQ(logs.lines.size(), 4u);
  const std::string message = "Unable to refresh provider model catalog; preserving the last known catalog snapshot";
  for (const auto& line : logs.lines) EXPECT_NE(line.find("WARN ov_daemon: " + message), std::string::npos) << line;
  EXPECT_NE(logs.lines[0].find("provider_kind=open-ai detail=<redacted>"), std::string::npos) << logs.lines[0];
  // With no base URL the request target is the bare "/models", and the request fails.
  EXPECT_NE(logs.lines[2].find("provider_kind=open-ai-compatible detail=Provider catalog request to /models failed: "),
            std::string::npos)
      << logs.lines[2];
  EXPECT_NE(logs.lines[3].find("provider_kind=Mistral detail=Unsupported provider kind 'Mistral'."),
            std::string::npos)
      << logs.lines[3];
  // Both /bad entries were asked, once each.
  EXPECT_EQ(cloud.count("/bad/models"), 2u);

  // Within 15 minutes the failed providers are not asked again and nothing is logged.
  logs.lines.clear();
  // 899 s later the failures are still remembered: neither /bad entry is asked and nothing is
  // logged. The ollama provider is fetched again, and the kept catalogs stay as they were.
  r.now += 899;
  r.run(state);
  EXPECT_TRUE(logs.lines.empty());
  EXPECT_EQ(cloud.count("/bad/models"), 2u);
  EXPECT_EQ(cloud.count("/good/models"), 2u);
  EXPECT_EQ(state.catalogs[0], old_openai);

  // At exactly 900 s both failed entries are asked again and warned about again.
  r.now += 1;
  r.run(state);
  EXPECT_EQ(cloud.count("/bad/models"), 4u);
  EXPECT_EQ(logs.lines.size(), 4u);

  ProviderConfigSyncState empty;
  empty.catalogs = {gone};
  // With no providers the refresh leaves no catalogs at all.
  r.run(empty);
  EXPECT_TRUE(empty.catalogs.empty());
}

TEST(ProviderCatalogTest, KeyWithALineBreakIsNeverSent) {
  ov::test::FakeCloud cloud;
  cloud.set_reply("*", {200, R"({"data":[{"id":"m"}]})"});
  const ProviderCatalogState old{"open-ai", "x", "saved", std::nullopt, std::nullopt, {"kept"}};
  ProviderConfigSyncState state;
  // The key holds a line break followed by an extra header line.
  state.providers = {provider_entry("open-ai", {{"base_url", cloud.base_url()}}, {{"api_key", "sk-a\nX-Injected: 1"}})};
  state.catalogs = {old};
  LogCapture logs;
  Refresher r;
  r.run(state);
  // Nothing reaches the cloud. The stored catalog is kept and exactly one warning is logged.
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_EQ(state.catalogs, std::vector<ProviderCatalogState>{old});
  EXPECT_EQ(logs.lines.size(), 1u);
}

}  // namespace
}  // namespace ov::agent_config

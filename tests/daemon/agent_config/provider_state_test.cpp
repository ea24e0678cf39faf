/*
 * Pins the on-disk form and the reading rules of the provider sync state, where its file sits
 * relative to the setup root, how it is saved, and how the telemetry projections built from it
 * drop secret values. One sample state feeds the byte comparison, the round trip, the save test
 * and the projection test, so each of those expectations rests on its exact fields. The reader
 * cases pair accepted and rejected texts with the exact message each rejection must carry.
 */
#include "daemon/agent_config/provider_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/fs.hpp"
#include "support/temp_dir.hpp"

namespace ov::agent_config {
namespace {

// Covers both full and near-empty entries. The first provider sets every field, including two
// secrets inserted out of key order. The second has only a kind, so the writer's handling of empty
// maps and an empty default model shows in the expected bytes. The first catalog has both refresh
// times, 100 seconds after the epoch, which is the ISO text 1970-01-01T00:01:40Z. The second
// catalog has neither.
ProviderConfigSyncState sample_state() {
  ProviderConfigSyncState s;
  ProviderConfigEntry google;
  google.kind = "google";
  google.provider_id = "gemini";
  google.settings = {{"base_url", "https://g.example/v1beta"}};
  google.secrets = {{"api_key", "sk-live-123"}, {"alt_key", "v2"}};
  google.default_model = "gemini-pro";
  ProviderConfigEntry ollama;
  ollama.kind = "ollama";
  s.providers = {google, ollama};
  // Stored with its capital letter as given; the projection test expects it back unchanged.
  s.selected_provider = "Google";
  s.catalogs.push_back({"google", "https://g.example/v1beta", "saved", "1970-01-01T00:01:40Z", 100, {"a", "b"}});
  s.catalogs.push_back({"ollama", "http://127.0.0.1:11434/v1", "not-required", std::nullopt, std::nullopt, {}});
  // Zero rather than absent, so lastAppliedAtUnix appears in the written text and the projection
  // still gives an ISO time for it.
  s.last_applied_at_unix = 0;
  return s;
}

TEST(ProviderStateTest, WrittenBytes) {
  // A default state writes as an empty object: empty top-level lists and unset optionals are left
  // out entirely rather than written as null or [].
  EXPECT_EQ(json::to_pretty(ProviderConfigSyncState{}), "{}");
  // Secrets come out sorted by key, alt_key before api_key. The second entry keeps its empty
  // settings, secrets and default model but drops the unset providerId. The second catalog drops
  // both refresh fields yet keeps its empty models list.
  EXPECT_EQ(json::to_pretty(sample_state()),
            "{\n"
            "  \"providers\": [\n"
            "    {\n"
            "      \"kind\": \"google\",\n"
            "      \"providerId\": \"gemini\",\n"
            "      \"settings\": {\n"
            "        \"base_url\": \"https://g.example/v1beta\"\n"
            "      },\n"
            "      \"secrets\": {\n"
            "        \"alt_key\": \"v2\",\n"
            "        \"api_key\": \"sk-live-123\"\n"
            "      },\n"
            "      \"defaultModel\": \"gemini-pro\"\n"
            "    },\n"
            "    {\n"
            "      \"kind\": \"ollama\",\n"
            "      \"settings\": {},\n"
            "      \"secrets\": {},\n"
            "      \"defaultModel\": \"\"\n"
            "    }\n"
            "  ],\n"
            "  \"selectedProvider\": \"Google\",\n"
            "  \"catalogs\": [\n"
            "    {\n"
            "      \"kind\": \"google\",\n"
            "      \"endpointLabel\": \"https://g.example/v1beta\",\n"
            "      \"apiKeyState\": \"saved\",\n"
            "      \"modelsRefreshedAtIso\": \"1970-01-01T00:01:40Z\",\n"
            "      \"modelsRefreshedAtUnix\": 100,\n"
            "      \"models\": [\n"
            "        \"a\",\n"
            "        \"b\"\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"kind\": \"ollama\",\n"
            "      \"endpointLabel\": \"http://127.0.0.1:11434/v1\",\n"
            "      \"apiKeyState\": \"not-required\",\n"
            "      \"models\": []\n"
            "    }\n"
            "  ],\n"
            "  \"lastAppliedAtUnix\": 0\n"
            "}");
  // Reading the written text back must give a state equal to the original, so the writer and
  // reader agree on every field.
  EXPECT_EQ(json::from_text<ProviderConfigSyncState>(json::to_pretty(sample_state())).value(), sample_state());
}

TEST(ProviderStateTest, ReaderRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Unknown keys are ignored, and null is accepted for optional fields. A five-element array is
  // read by position. Rejections cover missing and duplicate fields, non-string setting values,
  // wrong container types, and a negative lastAppliedAtUnix, which must fit u64. Errors are
  // compared against message, not display.
  const std::vector<Case> cases = {
      {R"({"other": 1})", ""},
      {R"({"selectedModel": null, "lastAppliedAtUnix": null, "providers": [{"kind":"x","providerId":null,"settings":{},"secrets":{},"defaultModel":""}]})",
       ""},
      {R"([[], "Google", null, [], 5])", ""},
      {R"({"providers": [{"kind": "ollama"}]})", "missing field `settings`"},
      {R"({"providers": [], "providers": []})", "duplicate field `providers`"},
      {R"({"providers": [{"kind":"x","settings":{"a":1},"secrets":{},"defaultModel":""}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"providers": 3})", "invalid type: integer `3`, expected a sequence"},
      {R"("text")", "invalid type: string \"text\", expected struct ProviderConfigSyncState"},
      {R"({"providers": ["x"]})", "invalid type: string \"x\", expected struct ProviderConfigEntry"},
      {R"({"catalogs": [{"kind":"x","endpointLabel":"","apiKeyState":"saved"}]})", "missing field `models`"},
      {R"({"catalogs": [7]})", "invalid type: integer `7`, expected struct ProviderCatalogState"},
      {R"({"lastAppliedAtUnix": -1})", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<ProviderConfigSyncState>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().display();
    } else {
      // ASSERT stops the case before error() is read on a result that unexpectedly succeeded.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
}

// The state file lands in a runtime directory beside the setup root, whether or not the root has a
// trailing slash. A root of "/" gives /runtime, and a relative root gives a relative path.
TEST(ProviderStateTest, StatePathBesideTheSetupRoot) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/srv/setup", "/srv/runtime/provider-config-state.json"},
      {"/srv/setup/", "/srv/runtime/provider-config-state.json"},
      {"/var/lib/yelt-ostrel/setup", "/var/lib/yelt-ostrel/runtime/provider-config-state.json"},
      {"/", "/runtime/provider-config-state.json"},
      {"setup", "runtime/provider-config-state.json"},
  };
  for (const auto& [root, want] : cases) EXPECT_EQ(provider_config_sync_state_path(root).string(), want) << root;
}

TEST(ProviderStateTest, SaveIsPrivateAndAtomic) {
  ov::test::TempDir dir;
  const auto path = provider_config_sync_state_path(dir.path() / "setup");
  // A stale temp from a crash is replaced, not written through.
  std::filesystem::create_directories(path.parent_path());
  // Puts a leftover file with other content and mode 0644 at the name the save uses as its temp;
  // note that temp name replaces the .json extension. The checks below expect the final file at
  // 0600 with the new bytes and the temp gone.
  ASSERT_TRUE(fs::write_file_atomic(path.parent_path() / "provider-config-state.tmp", "stale", 0644, "x"));
  ASSERT_TRUE(save_provider_config_sync_state(path, sample_state()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared; 0600 is owner read and write only.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(fs::read_file(path).value(), json::to_pretty(sample_state()));
  EXPECT_FALSE(std::filesystem::exists(path.parent_path() / "provider-config-state.tmp"));

  // A directory where the file belongs fails as an I/O error and keeps what was there.
  const auto blocked = dir.path() / "runtime-2" / "provider-config-state.json";
  // Creating directories down to blocked makes the target path itself a directory, so the save
  // cannot put a file there.
  std::filesystem::create_directories(blocked);
  auto failed = save_provider_config_sync_state(blocked, sample_state());
  ASSERT_FALSE(failed);
  // rfind from position 0 is a prefix test: the error text must begin with the I/O category.
  EXPECT_EQ(failed.error().display().rfind("I/O error: ", 0), 0u) << failed.error().display();
}

TEST(ProviderStateTest, TelemetryProjectionsCarryNoSecretValue) {
  const auto state = sample_state();
  auto sync = device_provider_sync_from_state(state);
  ASSERT_EQ(sync.providers.size(), 2u);
  // The projection lists the secret key names, sorted, in place of their values, while settings
  // pass through unchanged.
  EXPECT_EQ(sync.providers[0].secret_fields, (std::vector<std::string>{"alt_key", "api_key"}));
  EXPECT_EQ(sync.providers[0].settings, state.providers[0].settings);
  EXPECT_EQ(sync.selected_provider, "Google");
  EXPECT_FALSE(sync.selected_model);
  // A last-applied time of zero becomes the epoch as ISO text rather than being dropped.
  EXPECT_EQ(sync.last_applied_at_iso, "1970-01-01T00:00:00Z");
  const std::string body = json::to_compact(sync);
  // Neither the api_key value nor the providerId key may appear anywhere in the compact body sent
  // as telemetry.
  EXPECT_EQ(body.find("sk-live-123"), std::string::npos) << body;
  EXPECT_EQ(body.find("providerId"), std::string::npos) << body;

  auto catalog = device_provider_catalog_from_state(state.catalogs[0]);
  // The catalog projection keeps the ISO refresh time but drops modelsRefreshedAtUnix.
  EXPECT_EQ(json::to_compact(catalog),
            R"({"kind":"google","endpointLabel":"https://g.example/v1beta","apiKeyState":"saved",)"
            R"("modelsRefreshedAtIso":"1970-01-01T00:01:40Z","models":["a","b"]})");
  // An absent last-applied time gives no ISO string, unlike the zero in the sample.
  EXPECT_FALSE(device_provider_sync_from_state(ProviderConfigSyncState{}).last_applied_at_iso);
}

}  // namespace
}  // namespace ov::agent_config

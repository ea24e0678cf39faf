/*
 * Drives sync_provider_configuration against a temp setup root and a fake cloud. It checks the
 * normalized state the job returns, the three files it writes, and that bad payloads change no
 * file and send no request. SyncDevice ties the pieces together: run passes a fixed clock and a
 * shared failure memory into the job, and files snapshots .env, config.yaml and the state file so
 * a test can compare before and after. The payload reader is also checked directly from text,
 * including duplicate keys and the positional array form.
 */
#include "daemon/agent_config/provider_sync_job.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "common/fs.hpp"
#include "common/json/record_file.hpp"
#include "provisioner/runtime_config_yaml.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "daemon/agent_config/provider_samples.hpp"

namespace ov::agent_config {
namespace {

using test_samples::write_text;

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;


// With no payload text the job carries no payload at all, which the fault cases use to reach the
// missing-payload error; "null" instead sets a JSON null.
cloud_messages::CloudRemoteJob job_with(std::optional<std::string> payload_json) {
  cloud_messages::CloudRemoteJob job;
  job.id = "job-1";
  job.action_kind = "sync-provider-config";
  if (payload_json) job.payload = json::Value(nlohmann::json::parse(*payload_json));
  return job;
}

// Member order matters: setup is initialized from dir, so dir must be declared before it.
struct SyncDevice {
  ov::test::TempDir dir;
  ov::test::FakeCloud cloud;
  stdfs::path setup = dir.path() / "setup";
  // Lives as long as the device, so successive runs on one device share the same catalog failure
  // memory.
  CatalogFailureMemory failures;
  // The runtime home under setup where the job writes .env and config.yaml.
  stdfs::path home() const { return setup / "runtime" / "ostrel" / "data"; }

  // The clock seam always returns 1,700,000,000, which the tests then expect as the apply time and
  // as the refresh time of a fetched catalog.
  DResult<ProviderConfigSyncState> run(const cloud_messages::CloudRemoteJob& job) {
    return sync_provider_configuration(setup, job, 5s, CatalogRefreshSeams{[] { return std::uint64_t{1'700'000'000}; },
                                                                          &failures});
  }
  // The three files the job writes, as bytes ("-" when missing).
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& p : {home() / ".env", home() / "config.yaml", provider_config_sync_state_path(setup)}) {
      auto text = fs::read_file_if_exists(p).value();
      // A missing file is recorded as "-" so that absent and empty files compare differently.
      out.push_back(text ? *text : "-");
    }
    return out;
  }
};

TEST(ProviderSyncJobTest, EndToEnd) {
  SyncDevice d;
  // The /v1 models call succeeds with two ids while /o fails with 500, so the first catalog gets
  // models and a refresh time and the second gets neither.
  d.cloud.set_reply("/v1/models", {200, R"({"data":[{"id":"gpt-4o"},{"id":"gpt-4o-mini"}]})"});
  d.cloud.set_reply("/o/models", {500, "down"});
  // A user line already in .env must survive both syncs.
  write_text(d.home() / ".env", "USER_LINE=1\n");
  const std::string url = d.cloud.base_url();
  // Strings are padded with spaces, providerId is supplied but must be replaced, one setting has a
  // blank value and one secret a blank key, both to be dropped. extra is an unknown key the reader
  // ignores.
  auto result = d.run(job_with(R"({
    "selectedProvider": " Google ", "selectedModel": "", "extra": true,
    "providers": [
      {"kind": " OpenAI ", "providerId": "bogus", "defaultModel": " gpt-4o ",
       "settings": {" base_url ": " )" + url + R"(/v1 ", "blank": "  "},
       "secrets": {"api_key": " sk-1 ", "  ": "x"}},
      {"kind": "Ollama Cloud", "settings": {"base_url": ")" + url + R"(/o", "provider": "ollama-cloud"},
       "secrets": {"api_key": "   "}, "defaultModel": ""},
      {"kind": "ollama", "settings": {"base_url": ")" + url + R"(/o2"}, "secrets": {}, "defaultModel": ""}
    ]})"));
  ASSERT_TRUE(result) << result.error().display();
  const ProviderConfigSyncState& state = result.value();
  ASSERT_EQ(state.providers.size(), 3u);
  // The kind is trimmed and mapped to a lower-case hyphenated form. The provider id is derived
  // from the kind and ignores the payload's providerId.
  EXPECT_EQ(state.providers[0].kind, "open-ai");
  EXPECT_EQ(state.providers[0].provider_id, "custom:yelt-openai");
  // The blank-valued setting is gone, and both the key and the value of base_url are trimmed.
  EXPECT_EQ(state.providers[0].settings, (ProviderSettings{{"base_url", url + "/v1"}}));
  EXPECT_EQ(state.providers[0].secrets, (ProviderSettings{{"api_key", "sk-1"}}));
  EXPECT_EQ(state.providers[0].default_model, "gpt-4o");
  // The second entry's kind, with a space and capitals, maps to the same kind as the third. Its
  // whitespace-only api_key leaves secrets empty.
  EXPECT_EQ(state.providers[1].kind, "ollama");
  EXPECT_EQ(state.providers[1].provider_id, "custom:yelt-ollama");
  EXPECT_TRUE(state.providers[1].secrets.empty());
  EXPECT_EQ(state.providers[2].kind, "ollama");
  // The selected provider is trimmed, and an empty selected model becomes absent.
  EXPECT_EQ(state.selected_provider, "Google");
  EXPECT_FALSE(state.selected_model);
  EXPECT_EQ(state.last_applied_at_unix, 1'700'000'000u);
  ASSERT_EQ(state.catalogs.size(), 3u);
  EXPECT_EQ(state.catalogs[0].models, (std::vector<std::string>{"gpt-4o", "gpt-4o-mini"}));
  EXPECT_EQ(state.catalogs[0].models_refreshed_at_unix, 1'700'000'000u);
  // A blank key gives api_key_state "missing", and the failed model fetch leaves no refresh time.
  EXPECT_EQ(state.catalogs[1].api_key_state, "missing");
  EXPECT_FALSE(state.catalogs[1].models_refreshed_at_unix);

  // The state file on disk must read back equal to the state the job returned.
  auto saved = json::load_record_file<ProviderConfigSyncState, DaemonError>(provider_config_sync_state_path(d.setup));
  EXPECT_EQ(saved.value().value(), state);
  // Only the first entry's key goes into .env: quoted, inside start and end marker lines, after
  // the existing user line.
  EXPECT_EQ(d.files()[0], "USER_LINE=1\n# yelt-provider-sync:start\nYELT_OPENAI_API_KEY=\"sk-1\"\n"
                          "# yelt-provider-sync:end\n");
  // config.yaml names the derived id of the first entry and its trimmed default model.
  auto snapshot = provisioner::read_runtime_provider_catalog_snapshot(d.home() / "config.yaml").value();
  EXPECT_EQ(snapshot.provider, "custom:yelt-openai");
  EXPECT_EQ(snapshot.default_model, "gpt-4o");

  // The next job replaces the whole configuration.
  auto empty = d.run(job_with(R"({"selectedProvider": "", "selectedModel": "m", "providers": []})"));
  ASSERT_TRUE(empty) << empty.error().display();
  // An empty provider list removes the whole marked block from .env and leaves only the user line.
  EXPECT_EQ(d.files()[0], "USER_LINE=1\n");
  // The empty provider list and empty selected provider are omitted, so the state holds only
  // selectedModel and the apply time.
  EXPECT_EQ(d.files()[2], "{\n  \"selectedModel\": \"m\",\n  \"lastAppliedAtUnix\": 1700000000\n}");
}

// Each case starts from fresh files and a fresh fake cloud. Every fault must be reported before
// any file changes or any request is sent.
TEST(ProviderSyncJobTest, PayloadFaultsChangeNoFile) {
  struct Case {
    std::optional<std::string> payload;
    std::string error;
  };
  // A valid entry, so in the last case the failure comes only from the second entry's kind. That
  // shows one bad entry rejects the whole payload.
  const std::string entry = R"({"kind":"google","settings":{},"secrets":{"api_key":"k"},"defaultModel":""})";
  // An absent payload and a JSON null both count as missing. selectedModel is required, and
  // selectedProvider may not be null. The payload's array form needs exactly three elements and an
  // entry array five. The unsupported kind is quoted trimmed.
  const std::vector<Case> cases = {
      {std::nullopt, "sync-provider-config job payload was missing"},
      {"null", "sync-provider-config job payload was missing"},
      {R"({"selectedProvider": "a", "providers": []})", "JSON error: missing field `selectedModel`"},
      {R"({"selectedProvider": null, "selectedModel": "", "providers": []})",
       "JSON error: invalid type: null, expected a string"},
      {R"("text")", "JSON error: invalid type: string \"text\", expected struct ProviderConfigSyncPayload"},
      {R"(["a", "b"])", "JSON error: invalid length 2, expected struct ProviderConfigSyncPayload with 3 elements"},
      {R"({"selectedProvider":"","selectedModel":"","providers":[["google", null, {}, {}]]})",
       "JSON error: invalid length 4, expected struct ProviderConfigEntry with 5 elements"},
      {R"({"selectedProvider":"","selectedModel":"","providers":[{"kind":"google"}]})",
       "JSON error: missing field `settings`"},
      {R"({"selectedProvider":"","selectedModel":"","providers":[)" + entry + R"(,{"kind":" Mistral ","settings":{},"secrets":{},"defaultModel":""}]})",
       "Unsupported provider kind 'Mistral'."},
  };
  for (const auto& c : cases) {
    SyncDevice d;
    write_text(d.home() / ".env", "A=1\n");
    write_text(d.home() / "config.yaml", "model:\n  provider: keep\n");
    write_text(provider_config_sync_state_path(d.setup), "{}");
    const auto before = d.files();
    auto r = d.run(job_with(c.payload));
    ASSERT_FALSE(r) << c.payload.value_or("-");
    EXPECT_EQ(r.error().display(), c.error) << c.payload.value_or("-");
    EXPECT_EQ(d.files(), before) << c.payload.value_or("-");
    // No catalog fetch is made for a rejected payload.
    EXPECT_TRUE(d.cloud.requests().empty());
  }
}

TEST(ProviderSyncJobTest, PayloadReaderFromText) {
  auto duplicate = json::from_text<ProviderConfigSyncPayload>(
      R"({"selectedProvider":"a","selectedModel":"","providers":[],"selectedProvider":"b"})");
  ASSERT_FALSE(duplicate);
  // display adds the line and column for this top-level duplicate; the duplicate inside an entry
  // is checked through message only.
  EXPECT_EQ(duplicate.error().display(), "duplicate field `selectedProvider` at line 1 column 77");
  auto in_entry = json::from_text<ProviderConfigSyncPayload>(
      R"({"selectedProvider":"","selectedModel":"","providers":[{"kind":"a","kind":"b"}]})");
  ASSERT_FALSE(in_entry);
  EXPECT_EQ(in_entry.error().message, "duplicate field `kind`");
  // In the positional form the second slot of an entry array is providerId. The reader keeps "x",
  // whereas the job replaces it.
  auto array = json::from_text<ProviderConfigSyncPayload>(R"(["Google", "m", [["google", "x", {}, {}, "d"]]])");
  ASSERT_TRUE(array) << array.error().display();
  EXPECT_EQ(array.value().providers.at(0).provider_id, "x");
}

// A directory at the state file's path makes the final save fail. config.yaml already exists by
// then, yet the job still reports the I/O error.
TEST(ProviderSyncJobTest, SaveFailureAfterTheRuntimeFilesIsReported) {
  SyncDevice d;
  stdfs::create_directories(provider_config_sync_state_path(d.setup));  // a directory where the file belongs
  auto r = d.run(job_with(R"({"selectedProvider":"","selectedModel":"","providers":[]})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display().rfind("I/O error: ", 0), 0u) << r.error().display();
  EXPECT_TRUE(stdfs::exists(d.home() / "config.yaml"));
}

}  // namespace
}  // namespace ov::agent_config

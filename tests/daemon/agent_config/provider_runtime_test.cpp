/*
 * Covers how the daemon finds and reads the runtime's own provider setup and folds it into the
 * saved ProviderConfigSyncState. The lower-level tests run a fake program to resolve config paths,
 * pick the chat workdir from an environment variable, collect names from a .env file, and apply
 * the upsert and merge rules. The Device fixture then drives load_effective_provider_sync_state
 * end to end. That call asks the program for the config.yaml and .env paths, reads both, merges
 * them over the state file, refreshes stale model catalogs from a loopback fake on a fixed clock,
 * and saves the result when it changes.
 */
#include "daemon/agent_config/provider_runtime.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "common/fs.hpp"
#include "common/json/record_file.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_ostrel.hpp"
#include "support/temp_dir.hpp"
#include "daemon/agent_config/provider_samples.hpp"

namespace ov::agent_config {
namespace {

using test_samples::provider_entry;
using test_samples::write_text;

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;


// Sets an environment variable for the life of the object.
struct ScopedEnv {
  // Kept so the destructor can unset the same variable.
  std::string name;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) { ::setenv(name.c_str(), value.c_str(), 1); }
  // Unsets rather than restores, so any value the variable held before the object existed is gone
  // afterwards.
  ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

TEST(ProviderRuntimeTest, RuntimePathFromTheProgram) {
  ov::test::TempDir dir;
  // FakeOstrel answers each subcommand with the shell fragment set through on, and records each
  // call as workdir|arguments.
  ov::test::FakeOstrel ostrel(dir.path());
  const stdfs::path workdir = dir.path() / "agent";
  stdfs::create_directories(workdir);
  // Calls run in workdir and give up after one second, a bound the hanging case relies on.
  OstrelProgramSeams seams{workdir, 1s};
  struct Case {
    std::string fragment;
    std::string want;  // the path, or the error text
  };
  // On success stdout is trimmed. On a non-zero exit the trimmed stderr is the message and stdout
  // is ignored, and an invalid byte in stderr comes back replaced. Blank stdout is an error, death
  // by signal fails with no detail, and a hang reports the timeout.
  const std::vector<Case> cases = {
      {"printf '  /srv/x/config.yaml \\n'; exit 0", "/srv/x/config.yaml"},
      {"echo ' cannot find home ' >&2; printf '/ignored'; exit 3", "Ostrel config path command failed: cannot find home"},
      {"printf '\\xff' >&2; exit 1", "Ostrel config path command failed: \xef\xbf\xbd"},
      {"printf '   \\n'; exit 0", "Ostrel config path command returned an empty path"},
      {"kill -9 $$", "Ostrel config path command failed: "},
      {"exec sleep 30", "Ostrel config path command timed out after 1 s"},
  };
  for (const auto& c : cases) {
    ostrel.on("config path", c.fragment);
    // The kind 'path' becomes the subcommand 'config path'.
    auto r = resolve_runtime_provider_path(ostrel.program(), "path", seams);
    EXPECT_EQ(r ? r.value().string() : r.error().display(), c.want) << c.fragment;
  }
  // The recorded call shows the seam's workdir and the subcommand, joined with a bar.
  EXPECT_EQ(ostrel.calls().back(), workdir.string() + "|config path");

  // A program that does not exist fails at launch, and the message carries the kind argument, here
  // env-path.
  auto missing = resolve_runtime_provider_path((dir.path() / "none").string(), "env-path", seams);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "Failed to query Ostrel runtime config env-path path: No such file or directory (os error 2)");
}

TEST(ProviderRuntimeTest, ChatWorkdirReadsTheVariableOnEveryCall) {
  ov::test::TempDir dir;
  const stdfs::path fallback = dir.path() / "fallback";
  const stdfs::path chosen = dir.path() / "chosen";
  stdfs::create_directories(fallback);
  stdfs::create_directories(chosen);
  ::unsetenv("YELT_OSTREL_CHAT_WORKDIR");
  // With the variable unset, the fallback is returned when it exists as a directory, and nullopt
  // when it is missing.
  EXPECT_EQ(resolve_ostrel_chat_workdir(fallback), fallback);
  EXPECT_EQ(resolve_ostrel_chat_workdir(dir.path() / "missing"), std::nullopt);
  {
    // The value is trimmed of the spaces and the newline before use.
    ScopedEnv env("YELT_OSTREL_CHAT_WORKDIR", "  " + chosen.string() + "\n");
    EXPECT_EQ(resolve_ostrel_chat_workdir(fallback), chosen);
  }
  {
    // A variable naming no existing directory is ignored in favour of the fallback.
    ScopedEnv env("YELT_OSTREL_CHAT_WORKDIR", (dir.path() / "nowhere").string());
    EXPECT_EQ(resolve_ostrel_chat_workdir(fallback), fallback);
  }
  {
    write_text(dir.path() / "a-file", "x");
    ScopedEnv env("YELT_OSTREL_CHAT_WORKDIR", (dir.path() / "a-file").string());
    // With both the variable and the fallback naming a regular file the result is nullopt, so only
    // directories are accepted.
    EXPECT_EQ(resolve_ostrel_chat_workdir(dir.path() / "a-file"), std::nullopt);
  }
}

TEST(ProviderRuntimeTest, EnvFileNamesOnly) {
  // Mixed lines: CRLF, a commented key, an export prefix, spaces around a name, a nameless line, a
  // line with no equals sign, a blank line, a managed block line, and a final line with no
  // newline.
  const std::string text =
      "OPENAI_API_KEY=\r\n"
      "# GOOGLE_API_KEY=x\n"
      "export AZURE_OPENAI_API_KEY=x\n"
      "  SPACED  = value = more\n"
      "=nameless\n"
      "no equals sign\n"
      "\n"
      "# yelt-provider-sync:start\n"
      "YELT_OLLAMA_API_KEY=\"k\"\n"
      "LAST=1";
  // Names are the trimmed text before the first '='. The export prefix stays part of the name;
  // comment, nameless and equals-free lines are skipped; an empty value still counts; lines inside
  // the managed block are read like any other.
  EXPECT_EQ(env_file_defined_names(text),
            (std::set<std::string>{"OPENAI_API_KEY", "export AZURE_OPENAI_API_KEY", "SPACED", "YELT_OLLAMA_API_KEY",
                                   "LAST"}));
}

// A device whose runtime files live under a temp setup root, with catalogs served by a
// loopback fake, a fixed clock and its own memory of failed refreshes.
struct Device {
  ov::test::TempDir dir;
  ov::test::FakeCloud cloud;
  stdfs::path setup = dir.path() / "setup";
  // A program path that does not exist, so path queries fail and the files under setup are used,
  // unless a test swaps in a FakeOstrel.
  std::string cli = (dir.path() / "no-ostrel").string();
  // Fixed Unix time returned by the refresh clock; tests move it forward to cross the one-hour
  // freshness boundary.
  std::uint64_t now = 10'000'000;
  CatalogFailureMemory failures;

  // Every catalog request, whatever its path, is answered with 200 and models m1 and m2.
  Device() { cloud.set_reply("*", {200, R"({"data":[{"id":"m1"},{"id":"m2"}]})"}); }

  stdfs::path home() const { return setup / "runtime" / "ostrel" / "data"; }
  stdfs::path state_path() const { return provider_config_sync_state_path(setup); }
  std::string url(const std::string& path) const { return cloud.base_url() + path; }
  void config_yaml(const std::string& text) const { write_text(home() / "config.yaml", text); }
  void env(const std::string& text) const { write_text(home() / ".env", text); }
  void save(const ProviderConfigSyncState& s) const { ASSERT_TRUE(save_provider_config_sync_state(state_path(), s)); }
  ProviderConfigSyncState saved() const {
    // Reads the state file as stored on disk, unwrapping both the load result and the optional it
    // carries.
    return json::load_record_file<ProviderConfigSyncState, DaemonError>(state_path()).value().value();
  }

  DResult<std::optional<ProviderConfigSyncState>> load() {
    EffectiveProviderSeams seams;
    // This workdir does not exist; NothingConfigured shows that the program then runs in the
    // current directory.
    seams.program = OstrelProgramSeams{dir.path() / "no-workdir", 5s};
    seams.refresh = CatalogRefreshSeams{[this] { return now; }, &failures};
    return load_effective_provider_sync_state(setup, cli, 5s, seams);
  }
  ProviderConfigSyncState loaded() {
    auto r = load();
    EXPECT_TRUE(r) << r.error().display();
    EXPECT_TRUE(r && r.value()) << "no state";
    // On failure the expectations above record it, and an empty state is returned so the test can
    // go on.
    return r && r.value() ? *r.value() : ProviderConfigSyncState{};
  }
};


TEST(ProviderRuntimeTest, NothingConfiguredWritesNothingButAsksTheProgramTwice) {
  Device d;
  ov::test::FakeOstrel ostrel(d.dir.path());
  d.cli = ostrel.program();
  // The program points config.yaml at a file that does not exist.
  ostrel.on("config path", "echo " + (d.dir.path() / "elsewhere/config.yaml").string() + "; exit 0");
  auto r = d.load();
  ASSERT_TRUE(r) << r.error().display();
  // No runtime config and no state file give nullopt, and nothing is created on disk.
  EXPECT_FALSE(r.value());
  EXPECT_FALSE(stdfs::exists(d.state_path()));
  const std::string cwd = stdfs::current_path().string();
  // Both paths are asked for, config path first and then config env-path, each run in the current
  // directory because the seam's workdir is missing.
  EXPECT_EQ(ostrel.calls(), (std::vector<std::string>{cwd + "|config path", cwd + "|config env-path"}));
}

TEST(ProviderRuntimeTest, ProgramPathsAreUsedAndAHungProgramFallsBack) {
  Device d;
  ov::test::FakeOstrel ostrel(d.dir.path());
  d.cli = ostrel.program();
  const stdfs::path elsewhere = d.dir.path() / "elsewhere";
  // Listed models: the catalog is fresh, so its key state is the one .env gives.
  write_text(elsewhere / "cfg.yaml", "model:\n  provider: custom:yelt-openai\n  base_url: " + d.url("/v1") +
                                         "\nproviders:\n  custom:yelt-openai:\n    models: [a]\n");
  // The key is defined in the env file that the program names, not in the home .env.
  write_text(elsewhere / "env", "YELT_OPENAI_API_KEY=x\n");
  ostrel.on("config path", "echo " + (elsewhere / "cfg.yaml").string() + "; exit 0");
  ostrel.on("config env-path", "echo " + (elsewhere / "env").string() + "; exit 0");
  auto state = d.loaded();
  // Listed models count as fresh, so no request reaches the cloud fake, and the key state reflects
  // the program's env file.
  ASSERT_EQ(state.catalogs.size(), 1u);
  EXPECT_EQ(state.catalogs[0].api_key_state, "saved");
  EXPECT_EQ(state.catalogs[0].models, std::vector<std::string>{"a"});
  // The provider's base_url is taken from the model section.
  EXPECT_EQ(state.providers.at(0).settings, (ProviderSettings{{"base_url", d.url("/v1")}}));
  EXPECT_TRUE(d.cloud.requests().empty());

  // Hung for "config path": the default config.yaml under the setup root, which is absent.
  ostrel.on("config path", "exec sleep 30");
  EffectiveProviderSeams seams;
  // A one-second program timeout bounds the hang; the elapsed-time check confirms that the
  // 30-second sleep is not waited out.
  seams.program = OstrelProgramSeams{d.dir.path(), 1s};
  seams.refresh = CatalogRefreshSeams{[&] { return d.now; }, &d.failures};
  const auto started = std::chrono::steady_clock::now();
  auto r = load_effective_provider_sync_state(d.setup, d.cli, 5s, seams);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r.value());
  // No runtime config exists under the setup root, so the one provider is the one that the first
  // call saved.
  EXPECT_EQ(r.value()->providers.size(), 1u);  // the saved state alone
}

TEST(ProviderRuntimeTest, RefreshDecisionOnTheClock) {
  Device d;
  ProviderConfigSyncState s;
  s.providers = {provider_entry("open-ai", {{"base_url", d.url("/v1")}}, {{"api_key", "sk"}})};
  // Fields are kind, endpoint label, key state, ISO stamp, Unix stamp and models; the catalog is
  // stamped with now and holds the stale model 'old'.
  s.catalogs = {ProviderCatalogState{"open-ai", d.url("/v1"), "saved", "x", d.now, {"old"}}};
  s.last_applied_at_unix = 5;
  d.save(s);
  struct stat before {};
  ASSERT_EQ(::stat(d.state_path().c_str(), &before), 0);
  const std::string bytes = fs::read_file(d.state_path()).value();

  // At 3599 seconds the catalog is still fresh: no request is made, and the state file keeps its
  // inode and bytes, so an unchanged load writes nothing.
  d.now += 3599;
  EXPECT_EQ(d.loaded(), s);
  EXPECT_EQ(d.cloud.requests().size(), 0u);
  struct stat after {};
  ASSERT_EQ(::stat(d.state_path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(fs::read_file(d.state_path()).value(), bytes);

  // At exactly 3600 seconds the catalog is stale: one /v1/models request replaces the models and
  // stamps them with now.
  d.now += 1;
  auto refreshed = d.loaded();
  EXPECT_EQ(d.cloud.count("/v1/models"), 1u);
  EXPECT_EQ(refreshed.catalogs[0].models, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(refreshed.catalogs[0].models_refreshed_at_unix, d.now);
  // The refreshed state is saved, but a refresh does not touch last_applied_at_unix.
  EXPECT_EQ(d.saved(), refreshed);
  EXPECT_EQ(refreshed.last_applied_at_unix, 5u);
}

TEST(ProviderRuntimeTest, StaleReasons) {
  struct Case {
    std::string name;
    std::function<void(ProviderConfigSyncState&, std::uint64_t now)> change;
    bool refreshes;
  };
  // Each change is applied to a catalog 10 seconds old. A stamp in the future is not stale, but a
  // missing stamp is. Provider kinds are normalised (OpenAI matches open-ai) while catalog kinds
  // are compared as stored, so 'OpenAI' or 'google' leave open-ai without a catalog and force a
  // fetch. An unsupported provider causes no request.
  const std::vector<Case> cases = {
      {"fresh", [](auto&, auto) {}, false},
      {"stamp in the future", [](auto& s, auto now) { s.catalogs[0].models_refreshed_at_unix = now + 99999; }, false},
      {"no stamp", [](auto& s, auto) { s.catalogs[0].models_refreshed_at_unix.reset(); }, true},
      {"catalog of another kind", [](auto& s, auto) { s.catalogs[0].kind = "google"; }, true},
      {"unsupported provider left out", [](auto& s, auto) { s.providers.push_back(provider_entry("Mistral")); }, false},
      {"catalog kind as stored", [](auto& s, auto) { s.catalogs[0].kind = "OpenAI"; }, true},
  };
  for (const auto& c : cases) {
    Device d;
    ProviderConfigSyncState s;
    s.providers = {provider_entry("OpenAI", {{"base_url", d.url("/v1")}})};
    // A catalog with no key and no models; the 'missing' key state does not stop a refresh.
    s.catalogs = {ProviderCatalogState{"open-ai", "", "missing", std::nullopt, d.now - 10, {}}};
    c.change(s, d.now);
    d.save(s);
    (void)d.loaded();
    EXPECT_EQ(d.cloud.requests().size(), c.refreshes ? 1u : 0u) << c.name;
  }
}

TEST(ProviderRuntimeTest, RuntimeReplacesSavedEntriesWholeSecretsToo) {
  Device d;
  ProviderConfigSyncState s;
  // The runtime config names only open-ai. Its base_url matches the saved open-ai's except for a
  // trailing slash, and the saved ollama entry's except for case.
  s.providers = {provider_entry("open-ai", {{"base_url", d.url("/v1/")}}, {{"api_key", "sk-saved-secret"}}),
                 provider_entry("ollama", {{"base_url", d.url("/V1")}}),  // same label as the runtime's open-ai
                 provider_entry("google", {{"base_url", d.url("/g")}}, {{"api_key", "g-secret"}})};
  s.catalogs = {ProviderCatalogState{"google", d.url("/g"), "saved", "t", d.now, {"gm"}}};
  s.selected_provider = "Google";
  s.selected_model = "gm";
  s.last_applied_at_unix = 77;
  d.save(s);
  d.config_yaml("model:\n  provider: custom:yelt-openai\n  default: gpt-4o\n  base_url: " + d.url("/v1") + "\n");
  // Neither line defines a name that the open-ai key state counts: one is a comment, and the other
  // is read as 'export OPENAI_API_KEY'.
  d.env("# OPENAI_API_KEY=x\nexport OPENAI_API_KEY=y\n");

  auto state = d.loaded();
  // The saved open-ai and ollama entries are both dropped; google, which the runtime does not
  // show, is kept along with its secret.
  ASSERT_EQ(state.providers.size(), 2u);
  EXPECT_EQ(state.providers[0].kind, "google");
  EXPECT_EQ(state.providers[0].secrets.at("api_key"), "g-secret");  // not shown by the runtime: kept
  // The runtime's open-ai replaces the saved one whole: settings without the trailing slash, no
  // secrets, and provider_id and default_model from the model section.
  ProviderConfigEntry want_openai = provider_entry("open-ai", {{"base_url", d.url("/v1")}});
  want_openai.provider_id = "custom:yelt-openai";
  want_openai.default_model = "gpt-4o";
  EXPECT_EQ(state.providers[1], want_openai);
  // Selection follows the runtime's model section and overrides the saved Google and gm.
  EXPECT_EQ(state.selected_provider, "open-ai");
  EXPECT_EQ(state.selected_model, "gpt-4o");
  EXPECT_EQ(state.last_applied_at_unix, 77u);
  ASSERT_EQ(state.catalogs.size(), 2u);
  EXPECT_EQ(state.catalogs[1].kind, "open-ai");
  EXPECT_EQ(state.catalogs[1].api_key_state, "missing");
  // The open-ai catalog had only its default model and no time: refreshed in the same call.
  EXPECT_EQ(state.catalogs[1].models, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(d.saved(), state);
  // The dropped open-ai secret is absent from the file as well.
  EXPECT_EQ(fs::read_file(d.state_path()).value().find("sk-saved-secret"), std::string::npos);
}

TEST(ProviderRuntimeTest, MergeKeepsSavedCatalogTimesUnlessTheRuntimeListedModels) {
  using Models = std::vector<std::string>;
  using Stamp = std::optional<std::uint64_t>;
  // Each ISO text pairs with its Unix number, so the expected ISO text can be rebuilt from the
  // stamp.
  const ProviderCatalogState saved_models{"open-ai", "https://old/v1", "missing", "iso-100", 100, {"a", "b"}};
  const ProviderCatalogState saved_empty{"open-ai", "https://old/v1", "missing", "iso-100", 100, {}};
  const ProviderCatalogState saved_untimed{"open-ai", "https://old/v1", "missing", std::nullopt, std::nullopt, {}};
  // What the runtime shows: its default model alone (no time), nothing, or a listed set.
  const ProviderCatalogState runtime_default{"open-ai", "https://new/v1", "saved", std::nullopt, std::nullopt, {"m"}};
  const ProviderCatalogState runtime_bare{"open-ai", "", "saved", std::nullopt, std::nullopt, {}};
  const ProviderCatalogState runtime_listed{"open-ai", "https://new/v1", "saved", "iso-500", 500, {"x", "y"}};
  struct Case {
    std::string name;
    std::optional<ProviderCatalogState> saved;
    ProviderCatalogState runtime;
    Models models;
    Stamp stamp;
    std::string label;
  };
  // A runtime catalog that shows only its default model and no time keeps the saved models and
  // stamp when there are any, fills an empty list, and stays untimed over an untimed catalog. A
  // bare one keeps the saved label. Listed models with a time replace everything. With no saved
  // catalog, the runtime's is taken.
  const std::vector<Case> cases = {
      {"default model over saved models", saved_models, runtime_default, {"a", "b"}, 100, "https://new/v1"},
      {"default model fills an empty list", saved_empty, runtime_default, {"m"}, 100, "https://new/v1"},
      {"default model over an untimed catalog", saved_untimed, runtime_default, {"m"}, std::nullopt, "https://new/v1"},
      {"nothing shown", saved_models, runtime_bare, {"a", "b"}, 100, "https://old/v1"},
      {"listed models replace", saved_models, runtime_listed, {"x", "y"}, 500, "https://new/v1"},
      {"no saved catalog of the kind", std::nullopt, runtime_default, {"m"}, std::nullopt, "https://new/v1"},
  };
  for (const auto& c : cases) {
    ProviderConfigSyncState saved;
    saved.providers = {provider_entry("open-ai")};
    if (c.saved) saved.catalogs = {*c.saved};
    ProviderConfigSyncState runtime;
    runtime.providers = {provider_entry("open-ai")};
    runtime.catalogs = {c.runtime};
    const ProviderConfigSyncState merged = merge_runtime_provider_state(saved, runtime);
    ASSERT_EQ(merged.catalogs.size(), 1u) << c.name;
    const ProviderCatalogState& got = merged.catalogs[0];
    EXPECT_EQ(got.models, c.models) << c.name;
    EXPECT_EQ(got.models_refreshed_at_unix, c.stamp) << c.name;
    const std::optional<std::string> iso = c.stamp ? std::optional("iso-" + std::to_string(*c.stamp)) : std::nullopt;
    EXPECT_EQ(got.models_refreshed_at_iso, iso) << c.name;
    EXPECT_EQ(got.endpoint_label, c.label) << c.name;
    // The key state always comes from the runtime side.
    EXPECT_EQ(got.api_key_state, "saved") << c.name;
  }
}

// A runtime whose model section names a provider and its default model but lists no
// models: after the first fetch the catalog stays fresh for the hour, call after call.
TEST(ProviderRuntimeTest, DefaultModelAloneDoesNotFetchTheCatalogOnEveryCall) {
  Device d;
  // Only a model section, so the runtime shows the default model alone with no time, and the first
  // load has to fetch.
  d.config_yaml("model:\n  provider: custom:yelt-openai\n  default: gpt-4o\n  base_url: " + d.url("/v1") + "\n");
  const std::uint64_t first = d.now;

  auto state = d.loaded();
  EXPECT_EQ(d.cloud.count("/v1/models"), 1u);
  ASSERT_EQ(state.catalogs.size(), 1u);
  EXPECT_EQ(state.catalogs[0].models, (std::vector<std::string>{"m1", "m2"}));
  // The fetched list replaces gpt-4o and carries the first time; later merges keep both because
  // the runtime still shows the default model alone.
  EXPECT_EQ(state.catalogs[0].models_refreshed_at_unix, first);

  d.now = first + 60;
  state = d.loaded();
  EXPECT_EQ(d.cloud.count("/v1/models"), 1u);
  EXPECT_EQ(state.catalogs[0].models, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(state.catalogs[0].models_refreshed_at_unix, first);
  // After the first fetch, a load that changes nothing leaves the stored state equal to what it
  // returns.
  EXPECT_EQ(d.saved(), state);

  d.now = first + 3599;
  (void)d.loaded();
  EXPECT_EQ(d.cloud.count("/v1/models"), 1u);

  // At the hour mark the catalog refreshes again, and the stamp moves.
  d.now = first + 3600;
  state = d.loaded();
  EXPECT_EQ(d.cloud.count("/v1/models"), 2u);
  EXPECT_EQ(state.catalogs[0].models_refreshed_at_unix, first + 3600);
}

TEST(ProviderRuntimeTest, ProviderListEntries) {
  Device d;
  // The model section names gemini. Under providers, first has a custom name and an address
  // containing ollama-11434, second has no name, and third is custom:yelt-ollama.
  d.config_yaml("model:\n  provider: gemini\n  default: gem-1\n  base_url: " + d.url("/gem") +
                "\n"
                "providers:\n"
                "  first:\n"
                "    name: custom:acme\n"
                "    api: " + d.url("/acme-ollama-11434") + "\n"
                "    models: [b, ' a ', b, '']\n"
                "  second:\n"
                "    api: " + d.url("/compat") + "\n"
                "    default_model: c1\n"
                "  third:\n"
                "    name: custom:yelt-ollama\n"
                "    default_model: o2\n"
                "    models: [z]\n");
  // GEMINI_API_KEY is defined with an empty value, which still counts as a saved key;
  // YELT_OLLAMA_API_KEY is defined, but the local ollama catalog needs no key.
  d.env("GEMINI_API_KEY=\nYELT_OLLAMA_API_KEY=1\n");
  auto state = d.loaded();
  ASSERT_EQ(state.providers.size(), 3u);
  EXPECT_EQ(state.providers[0].kind, "google");
  EXPECT_EQ(state.providers[0].provider_id, "gemini");
  // Settings come from the model section's base_url.
  EXPECT_EQ(state.providers[0].settings, (ProviderSettings{{"base_url", d.url("/gem")}}));
  EXPECT_EQ(state.providers[1].kind, "ollama");
  // The later entry's non-empty values overwrite the earlier one's; without an address of its
  // own it takes the model section's.
  EXPECT_EQ(state.providers[1].provider_id, "third");
  EXPECT_EQ(state.providers[1].settings, (ProviderSettings{{"base_url", d.url("/gem")}}));
  EXPECT_EQ(state.providers[1].default_model, "o2");
  // An entry without a name becomes open-ai-compatible and keeps its YAML key as provider_id.
  EXPECT_EQ(state.providers[2].kind, "open-ai-compatible");
  EXPECT_EQ(state.providers[2].provider_id, "second");
  EXPECT_EQ(state.providers[2].default_model, "c1");
  ASSERT_EQ(state.catalogs.size(), 3u);
  EXPECT_EQ(state.catalogs[0].api_key_state, "saved");
  EXPECT_EQ(state.catalogs[1].api_key_state, "not-required");
  // The selected provider is the kind of the model section's provider.
  EXPECT_EQ(state.selected_provider, "google");
}

TEST(ProviderRuntimeTest, SingleUnknownEntryTakesTheModelKindBeforeAddressInference) {
  for (bool two_entries : {false, true}) {
    Device d;
    // With every fetch failing, the catalogs hold only what the runtime config listed.
    d.cloud.set_reply("*", {500, "down"});  // catalogs keep what the runtime showed
    std::string yaml = "model:\n  provider: custom:yelt-ollama\n  base_url: " + d.url("/o") +
                       "\nproviders:\n  mine:\n    name: custom:acme\n    models: [x]\n";
    // With a single entry under providers, custom:acme takes the model section's kind, so its
    // models land in the ollama catalog; a second entry stops that and leaves the ollama catalog
    // empty.
    if (two_entries) yaml += "  other:\n    name: gemini\n    api: " + d.url("/g") + "\n    models: [g]\n";
    d.config_yaml(yaml);
    auto state = d.loaded();
    const ProviderCatalogState* ollama = nullptr;
    for (const auto& c : state.catalogs) {
      if (c.kind == "ollama") ollama = &c;
    }
    ASSERT_NE(ollama, nullptr);
    EXPECT_EQ(ollama->models, two_entries ? std::vector<std::string>{} : std::vector<std::string>{"x"}) << two_entries;
  }
}

TEST(ProviderRuntimeTest, BadFilesAreErrorsAndStayInPlace) {
  Device d;
  // providers must be a sequence, so the JSON error is returned and the file is left as it was.
  write_text(d.state_path(), "{\"providers\": 3}");
  auto corrupt = d.load();
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().display(),
            "JSON error: invalid type: integer `3`, expected a sequence at line 1 column 15");
  EXPECT_EQ(fs::read_file(d.state_path()).value(), "{\"providers\": 3}");

  stdfs::remove(d.state_path());
  // A YAML list at the root is rejected, and the message names the config.yaml path twice.
  d.config_yaml("- a list\n");
  auto yaml = d.load();
  ASSERT_FALSE(yaml);
  const std::string path = (d.home() / "config.yaml").string();
  EXPECT_EQ(yaml.error().display(), "Failed to read Ostrel runtime provider catalogs from '" + path +
                                        "': Ostrel runtime config '" + path +
                                        "' must contain a YAML mapping at the document root.");

  d.config_yaml("model:\n  provider: gemini\n  base_url: " + d.url("/g") + "\n");
  // A directory where .env should be gives an I/O error, and no state file is written.
  stdfs::create_directories(d.home() / ".env");
  auto env = d.load();
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().display().rfind("I/O error: ", 0), 0u) << env.error().display();
  EXPECT_FALSE(stdfs::exists(d.state_path()));
}

TEST(ProviderRuntimeTest, SavedCatalogsWithoutProvidersAreCleared) {
  Device d;
  ProviderConfigSyncState s;
  // Catalogs alone, with no providers.
  s.catalogs = {ProviderCatalogState{"google", "", "saved", std::nullopt, std::nullopt, {}}};
  s.selected_model = "x";
  d.save(s);
  auto r = d.load();
  ASSERT_TRUE(r) << r.error().display();
  // With no providers the result is nullopt, yet the state file is rewritten with its catalogs
  // removed.
  EXPECT_FALSE(r.value());
  // The saved JSON uses a two-space indent and camelCase keys, leaves out empty and unset fields,
  // and has no trailing newline.
  EXPECT_EQ(fs::read_file(d.state_path()).value(), "{\n  \"selectedModel\": \"x\"\n}");
}

TEST(ProviderRuntimeTest, UpsertRules) {
  RuntimeProviderMap providers;
  // Arguments are the map, kind, provider id, settings and default model.
  upsert_runtime_provider_config(providers, "open-ai", " id-1 ", {{"base_url", "a"}}, " m ");
  // A blank id, empty settings and a blank model leave the earlier values in place.
  upsert_runtime_provider_config(providers, "open-ai", "  ", {}, "   ");
  ProviderConfigEntry want = provider_entry("open-ai", {{"base_url", "a"}});
  want.provider_id = "id-1";
  // The id is trimmed, but the default model is kept as given, spaces included.
  want.default_model = " m ";
  EXPECT_EQ(providers.at("open-ai"), want);

  RuntimeCatalogMap catalogs;
  const std::set<std::string> env{"OLLAMA_API_KEY"};
  // Arguments are the map, kind, settings, defined env names, listed models, default model, Unix
  // stamp and ISO stamp. With no settings, google gets its fixed API label. Only OLLAMA_API_KEY is
  // defined, so its key is missing. The default model is trimmed into the list, and a default
  // alone sets no stamp.
  upsert_runtime_provider_catalog(catalogs, "google", {}, env, {}, std::string(" d "), 50, "iso-50");
  EXPECT_EQ(catalogs.at("google"),
            (ProviderCatalogState{"google", "https://generativelanguage.googleapis.com/v1beta", "missing",
                                  std::nullopt, std::nullopt, {"d"}}));
  // A second default model does not replace the one already listed.
  upsert_runtime_provider_catalog(catalogs, "google", {}, env, {}, std::string("other"), 60, "iso-60");
  EXPECT_EQ(catalogs.at("google").models, std::vector<std::string>{"d"});
  // A listed set replaces the models and takes the stamp.
  upsert_runtime_provider_catalog(catalogs, "google", {}, env, {"x"}, std::nullopt, 70, "iso-70");
  EXPECT_EQ(catalogs.at("google").models, std::vector<std::string>{"x"});
  EXPECT_EQ(catalogs.at("google").models_refreshed_at_unix, 70u);

  // Plain ollama and open-ai-compatible need no key. Ollama-Cloud, matched after trimming and
  // regardless of case, needs OLLAMA_API_KEY. Azure counts only AZURE_FOUNDRY_API_KEY. An unknown
  // kind is missing even with OPENAI_API_KEY.
  const std::vector<std::tuple<std::string, ProviderSettings, std::set<std::string>, std::string>> key_states = {
      {"ollama", {}, {}, "not-required"},
      {"ollama", {{"provider", " Ollama-Cloud "}}, {}, "missing"},
      {"ollama", {{"provider", "ollama-cloud"}}, {"OLLAMA_API_KEY"}, "saved"},
      {"open-ai-compatible", {}, {}, "not-required"},
      {"open-ai-compatible", {}, {"OPENAI_API_KEY"}, "saved"},
      {"azure-open-ai", {}, {"AZURE_FOUNDRY_API_KEY"}, "saved"},
      {"azure-open-ai", {}, {"AZURE_API_KEY"}, "missing"},
      {"open-ai", {}, {"YELT_OPENAI_API_KEY"}, "saved"},
      {"google", {}, {"GOOGLE_API_KEY"}, "saved"},
      {"other", {}, {"OPENAI_API_KEY"}, "missing"},
  };
  for (const auto& [kind, settings, names, want_state] : key_states) {
    RuntimeCatalogMap m;
    // Each case gets a fresh map, so key states do not carry over between cases.
    upsert_runtime_provider_catalog(m, kind, settings, names, {}, std::nullopt, 1, "iso");
    EXPECT_EQ(m.at(kind).api_key_state, want_state) << kind;
  }
}

}  // namespace
}  // namespace ov::agent_config

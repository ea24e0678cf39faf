/*
 * Exercises the step that turns a ProviderConfigSyncState into the runtime's .env and config.yaml
 * under a setup root. Each test builds entries with provider_entry, calls
 * materialize_provider_configuration or one of its pure helpers, and reads the files back through
 * the Runtime fixture. The checks cover the managed block between the sync markers, variable
 * naming and quoting, the model and custom_providers sections of config.yaml, refusal of
 * unwritable values before any file changes, and the order in which .env and config.yaml are
 * written.
 */
#include "daemon/agent_config/provider_materialize.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <fstream>

#include "common/fs.hpp"
#include "provisioner/runtime_config_yaml.hpp"
#include "support/temp_dir.hpp"
#include "daemon/agent_config/provider_samples.hpp"

namespace ov::agent_config {
namespace {

using test_samples::provider_entry;
using test_samples::write_text;

namespace stdfs = std::filesystem;



// Fixture that places the runtime home at setup/runtime/ostrel/data inside a fresh temp directory,
// which is where materialize_provider_configuration writes when given setup.
struct Runtime {
  ov::test::TempDir dir;
  stdfs::path setup = dir.path() / "setup";
  stdfs::path home() const { return setup / "runtime" / "ostrel" / "data"; }
  stdfs::path env_path() const { return home() / ".env"; }
  stdfs::path yaml_path() const { return home() / "config.yaml"; }
  std::string env() const { return fs::read_file(env_path()).value(); }
  // Parses config.yaml again on each call, so every check sees the bytes on disk after the latest
  // write.
  YAML::Node yaml() const { return YAML::LoadFile(yaml_path().string()); }
};

TEST(ProviderMaterializeTest, ManagedBlockByteForByte) {
  Runtime rt;
  // Seeds a CRLF line, an old managed block whose end marker carries leading and trailing spaces,
  // and trailing blank lines; the expected result shows CRLF folded to LF, the old block removed
  // and the blank tail cut down.
  write_text(rt.env_path(), "A=1\r\n# yelt-provider-sync:start\nOLD=1\n  # yelt-provider-sync:end  \n\nB=2\n\n\n");
  ProviderConfigSyncState config;
  // The google key holds a backslash and a quote; the expected lines show both escaped inside
  // double quotes, and the one key feeds both GEMINI_API_KEY and GOOGLE_API_KEY.
  config.providers = {provider_entry("google", {}, {{"api_key", "a\\\"b"}}),
                      provider_entry("azure-open-ai", {{"endpoint", " https://az.example/ "}})};
  ASSERT_TRUE(materialize_provider_configuration(rt.setup, config));
  // Variables come out in name order, and the azure endpoint is trimmed of its spaces before being
  // quoted.
  EXPECT_EQ(rt.env(),
            "A=1\n"
            "\n"
            "B=2\n"
            "# yelt-provider-sync:start\n"
            "AZURE_FOUNDRY_BASE_URL=\"https://az.example/\"\n"
            "GEMINI_API_KEY=\"a\\\\\\\"b\"\n"
            "GOOGLE_API_KEY=\"a\\\\\\\"b\"\n"
            "# yelt-provider-sync:end\n");
  // The file ends up with mode 0640, and no .env.tmp is left in the home directory.
  struct stat st {};
  ASSERT_EQ(::stat(rt.env_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(stdfs::exists(rt.home() / ".env.tmp"));
  // With nothing selected and a google entry present, the model provider is gemini; no entry sets
  // a default model, and neither kind is written under custom_providers.
  auto snapshot = provisioner::read_runtime_provider_catalog_snapshot(rt.yaml_path()).value();
  EXPECT_EQ(snapshot.provider, "gemini");
  EXPECT_FALSE(snapshot.default_model);
  EXPECT_FALSE(rt.yaml()["custom_providers"]);

  // Without keys the block goes and the user lines stay; config.yaml is still rewritten.
  ASSERT_TRUE(materialize_provider_configuration(rt.setup, ProviderConfigSyncState{}));
  EXPECT_EQ(rt.env(), "A=1\n\nB=2\n");
  // custom:yelt-openai is the provider written when there are no entries, as in the first
  // ModelSelection case.
  EXPECT_EQ(provisioner::read_runtime_provider_catalog_snapshot(rt.yaml_path()).value().provider, "custom:yelt-openai");
}

TEST(ProviderMaterializeTest, ComposeCases) {
  // The tab passes through raw inside the quotes while the line feed is written as backslash-n, so
  // the value stays on one line.
  const std::map<std::string, std::string> vars{{"K", "line1\nline2\ttab"}};
  const std::string block = "# yelt-provider-sync:start\nK=\"line1\\nline2\ttab\"\n# yelt-provider-sync:end\n";
  // Each pair is the current .env text and the expected result: blank input gives the block alone,
  // a missing final newline is added, a stray end marker line is dropped, a start marker without
  // its space stays as a user line, an indented start with no end drops everything after it, and a
  // lone CR is kept while CRLF becomes LF.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", block},
      {"\n\n", block},
      {"X=1", "X=1\n" + block},
      {"X=1\n# yelt-provider-sync:end\nY=2\n", "X=1\nY=2\n" + block},
      {"X=1\n#yelt-provider-sync:start\n", "X=1\n#yelt-provider-sync:start\n" + block},
      {"X=1\n\t# yelt-provider-sync:start\nLOST=1\n", "X=1\n" + block},
      {"X=1\rY=2\r\n", "X=1\rY=2\n" + block},
  };
  for (const auto& [current, want] : cases) EXPECT_EQ(compose_runtime_env_file(current, vars), want) << current;
  // With no variables and only a managed block in the file, the result is empty rather than a bare
  // pair of markers.
  EXPECT_EQ(compose_runtime_env_file("# yelt-provider-sync:start\nA=1\n# yelt-provider-sync:end\n", {}), "");
}

TEST(ProviderMaterializeTest, CustomProvidersAndVariables) {
  Runtime rt;
  ProviderConfigSyncState config;
  // Two ollama entries: the local one gets the loopback address and no key_env, while the
  // Ollama-Cloud one supplies YELT_OLLAMA_API_KEY. The first entry's ' llama3 ' is trimmed and
  // also becomes the top-level default, because the selected open-ai entry has none.
  config.providers = {provider_entry("ollama", {}, {{"api_key", "local-key"}}, " llama3 "),
                      provider_entry("ollama", {{"provider", "Ollama-Cloud"}, {"base_url", "https://ollama.com/v1/"}},
                            {{"api_key", "cloud-key"}}),
                      provider_entry("open-ai", {{"base_url", "https://proxy.example/v1//"}}),
                      provider_entry("open-ai-compatible", {{"base_url", "  "}}, {{"api_key", "c-key"}}, "   "),
                      provider_entry("Mistral", {}, {{"api_key", "ignored"}}),
                      provider_entry("azure-open-ai", {}, {{"api_key", " az "}})};
  // Mistral is not a supported kind, so its key and its entry appear in neither file. The open-ai
  // entry has no key, yet its custom provider still names key_env.
  config.selected_provider = "open-ai";
  ASSERT_TRUE(materialize_provider_configuration(rt.setup, config));
  // Only keys that were given appear: azure's is trimmed to az, and the open-ai-compatible key
  // gets its own variable.
  EXPECT_EQ(rt.env(),
            "# yelt-provider-sync:start\n"
            "AZURE_FOUNDRY_API_KEY=\"az\"\n"
            "YELT_OLLAMA_API_KEY=\"cloud-key\"\n"
            "YELT_OPENAI_COMPATIBLE_API_KEY=\"c-key\"\n"
            "# yelt-provider-sync:end\n");
  YAML::Node root = rt.yaml();
  EXPECT_EQ(root["model"]["provider"].as<std::string>(), "custom:yelt-openai");
  EXPECT_EQ(root["model"]["default"].as<std::string>(), "llama3");  // the first entry's
  YAML::Node customs = root["custom_providers"];
  // Four custom providers, one per ollama, open-ai and open-ai-compatible entry, in entry order;
  // trailing slashes on base_url are stripped, even a doubled one.
  ASSERT_EQ(customs.size(), 4u);
  // Flattens a mapping to name=value pairs in document order, so the checks also fix the key
  // order.
  auto keys = [](const YAML::Node& m) {
    std::string out;
    for (const auto& kv : m) out += kv.first.as<std::string>() + "=" + kv.second.as<std::string>() + ";";
    return out;
  };
  EXPECT_EQ(keys(customs[0]),
            "name=yelt-ollama;base_url=http://127.0.0.1:11434/v1;default_model=llama3;api_mode=chat_completions;");
  EXPECT_EQ(keys(customs[1]), "name=yelt-ollama;base_url=https://ollama.com/v1;key_env=YELT_OLLAMA_API_KEY;"
                              "api_mode=chat_completions;");
  EXPECT_EQ(keys(customs[2]), "name=yelt-openai;base_url=https://proxy.example/v1;key_env=YELT_OPENAI_API_KEY;"
                              "api_mode=chat_completions;");
  // A blank base_url is written as an empty value rather than left out, while a blank default
  // model is left out.
  EXPECT_EQ(keys(customs[3]), "name=yelt-openai-compatible;base_url=;key_env=YELT_OPENAI_COMPATIBLE_API_KEY;"
                              "api_mode=chat_completions;");
}

TEST(ProviderMaterializeTest, ModelSelection) {
  struct Case {
    std::optional<std::string> selected_provider, selected_model;
    std::vector<ProviderConfigEntry> providers;
    std::string provider;
    std::optional<std::string> model;
  };
  // Selection matches display labels such as Google and Azure OpenAI, not runtime ids, so 'gemini'
  // falls back to custom:yelt-openai. The model comes from the selected kind's trimmed default,
  // from another entry's when that is blank, and an explicit selected_model wins; a selected kind
  // with no entry falls back to the ollama entry present.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {}, "custom:yelt-openai", std::nullopt},
      {"Google", std::nullopt, {}, "gemini", std::nullopt},
      {"gemini", std::nullopt, {}, "custom:yelt-openai", std::nullopt},
      {"Google", std::nullopt, {provider_entry("ollama", {}, {}, "o1"), provider_entry("google", {}, {}, " g1 ")}, "gemini", "g1"},
      {"Google", std::nullopt, {provider_entry("ollama", {}, {}, "o1"), provider_entry("google", {}, {}, " ")}, "gemini", "o1"},
      {"Azure OpenAI", std::nullopt, {provider_entry("ollama", {}, {}, " o1 ")}, "custom:yelt-ollama", "o1"},
      {"Azure OpenAI", "chosen", {provider_entry("ollama", {}, {}, "o1")}, "custom:yelt-ollama", "chosen"},
  };
  for (const auto& c : cases) {
    // A fresh Runtime per case, so no case reads files left by another.
    Runtime rt;
    ProviderConfigSyncState config;
    config.providers = c.providers;
    config.selected_provider = c.selected_provider;
    config.selected_model = c.selected_model;
    ASSERT_TRUE(materialize_provider_configuration(rt.setup, config));
    auto snapshot = provisioner::read_runtime_provider_catalog_snapshot(rt.yaml_path()).value();
    EXPECT_EQ(snapshot.provider, c.provider) << c.selected_provider.value_or("-");
    EXPECT_EQ(snapshot.default_model, c.model) << c.selected_provider.value_or("-");
  }
}

TEST(ProviderMaterializeTest, ValuesThatBreakLinesAreRefusedBeforeAnythingIsWritten) {
  // Each value embeds a character sequence that the env writer rejects; the loop shows that each
  // one alone is enough.
  const std::vector<std::string> refused = {std::string("a\0b", 3), "a\rb", "a\x1b[2J", "a\x0bz", "a\xc2\x85z",
                                            "a\xe2\x80\xa8z", "a\xe2\x80\xa9z"};
  for (const auto& value : refused) {
    Runtime rt;
    // Both files get known contents first, so the checks can prove neither was touched when the
    // second entry fails, even though the first entry is fine.
    write_text(rt.env_path(), "KEEP=1\n");
    write_text(rt.yaml_path(), "model:\n  provider: old\n");
    ProviderConfigSyncState config;
    config.providers = {provider_entry("google", {}, {{"api_key", "fine"}}), provider_entry("azure-open-ai", {{"endpoint", value}})};
    auto r = materialize_provider_configuration(rt.setup, config);
    ASSERT_FALSE(r) << value;
    // The message names the entry's kind, not the variable that the value would feed.
    EXPECT_EQ(r.error().display(), "Provider configuration for 'azure-open-ai' holds a control character that cannot "
                                   "be written to the runtime environment file");
    EXPECT_EQ(rt.env(), "KEEP=1\n");
    EXPECT_EQ(fs::read_file(rt.yaml_path()).value(), "model:\n  provider: old\n");
  }
  // Tab, line feed and DEL in a secret are accepted by managed_provider_variables; ComposeCases
  // shows the line feed escaped when composed.
  EXPECT_TRUE(managed_provider_variables(
      ProviderConfigSyncState{{provider_entry("open-ai", {}, {{"api_key", "tab\there\nand a line feed\x7f"}})}, {}, {}, {}, {}}));
}

TEST(ProviderMaterializeTest, EnvFileIsReadWithoutFollowingLinksAndKeepsItsOwner) {
  Runtime rt;
  stdfs::create_directories(rt.home());
  write_text(rt.dir.path() / "target", "SECRET=1\n");
  // .env is a symlink to a file outside the home. The call must fail with a link-loop error, leave
  // the link and its target intact, and stop before creating config.yaml.
  stdfs::create_symlink(rt.dir.path() / "target", rt.env_path());
  ProviderConfigSyncState config;
  config.providers = {provider_entry("open-ai", {}, {{"api_key", "k"}})};
  auto linked = materialize_provider_configuration(rt.setup, config);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().display(), "I/O error: Too many levels of symbolic links (os error 40)");
  EXPECT_TRUE(stdfs::is_symlink(rt.env_path()));
  EXPECT_EQ(fs::read_file(rt.dir.path() / "target").value(), "SECRET=1\n");
  EXPECT_FALSE(stdfs::exists(rt.yaml_path()));

  stdfs::remove(rt.env_path());
  // A FIFO in place of .env makes the call fail instead of writing through it.
  ASSERT_EQ(::mkfifo(rt.env_path().c_str(), 0600), 0);
  EXPECT_FALSE(materialize_provider_configuration(rt.setup, config));
  stdfs::remove(rt.env_path());

  write_text(rt.env_path(), "USER=1\n");
  // Only root can give the file a foreign owner, so ownership keeping is truly exercised only
  // then; otherwise the caller's own uid and gid are compared.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(rt.env_path().c_str(), 4321, 4322), 0);
  }
  struct stat before {};
  ASSERT_EQ(::stat(rt.env_path().c_str(), &before), 0);
  ASSERT_TRUE(materialize_provider_configuration(rt.setup, config));
  struct stat after {};
  ASSERT_EQ(::stat(rt.env_path().c_str(), &after), 0);
  // A new inode means .env was replaced by another file rather than rewritten in place, yet owner,
  // group and the 0640 mode carry over.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
}

TEST(ProviderMaterializeTest, ConfigYamlFailureLeavesTheNewEnv) {
  Runtime rt;
  // A scalar model field makes config.yaml unusable. The failure comes after .env has been
  // written, that write is kept, and config.yaml stays as it was.
  write_text(rt.yaml_path(), "model: text\n");
  ProviderConfigSyncState config;
  config.providers = {provider_entry("open-ai", {}, {{"api_key", "k"}})};
  auto r = materialize_provider_configuration(rt.setup, config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Failed to update runtime model configuration: Ostrel runtime config field 'model' "
                                 "must be a YAML mapping.");
  EXPECT_NE(rt.env().find("YELT_OPENAI_API_KEY=\"k\""), std::string::npos);
  EXPECT_EQ(fs::read_file(rt.yaml_path()).value(), "model: text\n");
}

}  // namespace
}  // namespace ov::agent_config

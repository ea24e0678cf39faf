/*
 * Tests the runtime config.yaml layer: write_runtime_model_configuration sets the model selection
 * and the custom_providers list while keeping every other key, and
 * read_runtime_provider_catalog_snapshot, read_runtime_config_root and yaml_mapping_string_entry
 * read the file back. The writer parses the existing file, edits the document, emits it again in
 * one normalised style, and replaces the file whole through a config.tmp beside it, so the inode
 * changes while mode, owner and group are kept. The tests check both the emitted text and the file
 * system: no leftover temp, symlinks refused, and readers or killed writers never seeing a partial
 * file. A refused file must stay as it was, byte for byte.
 */
#include "provisioner/runtime_config_yaml.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace ov::provisioner {
namespace {

namespace stdfs = std::filesystem;

// The whole file, or none when it cannot be opened.
std::optional<std::string> read_whole(const stdfs::path& p) {
  // Binary mode, so the bytes compare exactly, line endings included.
  std::ifstream in(p, std::ios::binary);
  // nullopt lets the concurrent reader tell a missing file apart from an empty one.
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RuntimeConfigYamlTest : public ::testing::Test {
 protected:
  stdfs::path file() const { return dir_.path() / "config.yaml"; }
  void put(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
  // A missing file reads as empty text here; tests that must tell the two apart use read_whole
  // directly.
  std::string contents() const { return read_whole(file()).value_or(""); }
  // How many entries the folder holds: 1 when no temp file was left beside config.yaml.
  std::ptrdiff_t entries() const {
    // Counts every entry, so any leftover temp file beside config.yaml raises the count above 1.
    return std::distance(stdfs::directory_iterator(dir_.path()), stdfs::directory_iterator());
  }
  // Builds the error text that names this file; tail must start with the closing quote.
  std::string error_text(const std::string& tail) const { return "Ostrel runtime config '" + file().string() + tail; }

  ov::test::TempDir dir_;
};

// The padded name and URL show the writer trims them, and the blank key_env is dropped: the
// expected text in the next test has no key_env line.
RuntimeCustomProviderConfig ollama() {
  return {" yelt-ollama ", " http://127.0.0.1:11434/v1 ", std::string("llama3.1:8b"), std::string("   "),
          std::nullopt};
}

TEST_F(RuntimeConfigYamlTest, NoFileGetsModelAndCustomProviders) {
  ASSERT_TRUE(write_runtime_model_configuration(file(), {"custom:yelt-ollama", std::string("llama3.1:8b")},
                                                {ollama()}));
  // A missing file counts as an empty mapping: model comes first, then custom_providers, and each
  // optional field is written only when present.
  EXPECT_EQ(contents(),
            "model:\n"
            "  provider: custom:yelt-ollama\n"
            "  default: llama3.1:8b\n"
            "custom_providers:\n"
            "  - name: yelt-ollama\n"
            "    base_url: http://127.0.0.1:11434/v1\n"
            "    default_model: llama3.1:8b\n");
}

TEST_F(RuntimeConfigYamlTest, OtherKeysKeepTheirContentTagsQuotesAndAliases) {
  put("# managed by the runtime\n"
      "version: \"1.0\"\n"
      "umask: '0755'\n"
      "plain_number: 1.0\n"
      "flag: true\n"
      "empty:\n"
      "note: |\n  two\n  lines\n"
      "tagged: !!str 3\n"
      "local: !secret db\n"
      "bare_tag: !\n"
      "base: &base {timeout: 30, retries: [1, 2]}\n"
      "copy: *base\n"
      "model:\n  provider: openrouter\n  default: old\n  base_url: https://example.test/v1\n  api_mode: chat\n"
      "agent: {max_turns: 60}\n");
  // The padded provider is trimmed. With no default model, the old default key is removed;
  // base_url and api_mode stay because the provider is not custom.
  ASSERT_TRUE(write_runtime_model_configuration(file(), {" open-ai ", std::nullopt}, {}));
  // The rewrite drops comments, turns single quotes into double quotes, turns a block scalar into
  // an escaped double-quoted string, writes an empty value as ~, drops a bare ! tag and leaves an
  // empty string, keeps !!str and !secret, renames the anchor (here to a1), and writes flow
  // collections in block style.
  EXPECT_EQ(contents(),
            "version: \"1.0\"\n"
            "umask: \"0755\"\n"
            "plain_number: 1.0\n"
            "flag: true\n"
            "empty: ~\n"
            "note: \"two\\nlines\\n\"\n"
            "tagged: !!str 3\n"
            "local: !secret db\n"
            "bare_tag: \"\"\n"
            "base: &a1\n  timeout: 30\n  retries:\n    - 1\n    - 2\n"
            "copy: *a1\n"
            // provider replaced in place; default removed and the last key moved into its place
            "model:\n  provider: open-ai\n  api_mode: chat\n  base_url: https://example.test/v1\n"
            "agent:\n  max_turns: 60\n");
}

TEST_F(RuntimeConfigYamlTest, CustomProviderDropsBaseUrlAndApiMode) {
  put("model:\n  provider: open-ai\n  default: gpt-4o\n  base_url: https://api.example.test\n  api_mode: responses\n");
  // A provider starting with "custom:" makes the writer drop base_url and api_mode along with the
  // default, leaving only the provider.
  ASSERT_TRUE(write_runtime_model_configuration(file(), {"custom:yelt-openai", std::nullopt}, {}));
  EXPECT_EQ(contents(), "model:\n  provider: custom:yelt-openai\n");
}

TEST_F(RuntimeConfigYamlTest, CustomProvidersReplacedThenRemovedWithLastKeyMovedIn) {
  put("custom_providers:\n  - name: stale\n    base_url: http://old\n"
      "model: {provider: x}\n"
      "display: {skin: dark}\n"
      "terminal: local\n");
  RuntimeCustomProviderConfig second{"gw", "http://10.0.0.2/v1", std::nullopt, std::string(" GW_KEY "),
                                     std::string("chat_completions")};
  // A blank default model counts as none. The existing custom_providers list is replaced where it
  // stood; the second provider's key_env is trimmed and its api_mode kept, and its absent default
  // model is left out.
  ASSERT_TRUE(write_runtime_model_configuration(file(), {"custom:yelt-ollama", std::string("  ")},
                                                {ollama(), second}));
  EXPECT_EQ(contents(),
            "custom_providers:\n"
            "  - name: yelt-ollama\n    base_url: http://127.0.0.1:11434/v1\n    default_model: llama3.1:8b\n"
            "  - name: gw\n    base_url: http://10.0.0.2/v1\n    key_env: GW_KEY\n    api_mode: chat_completions\n"
            "model:\n  provider: custom:yelt-ollama\n"
            "display:\n  skin: dark\n"
            "terminal: local\n");

  // An empty provider list removes custom_providers: the mapping's last key (terminal) moves into
  // the freed first slot while model keeps its place, so custom_providers, model, display,
  // terminal becomes terminal, model, display.
  ASSERT_TRUE(write_runtime_model_configuration(file(), {"ollama", std::string("qwen")}, {}));
  EXPECT_EQ(contents(),
            "terminal: local\n"
            "model:\n  provider: ollama\n  default: qwen\n"
            "display:\n  skin: dark\n");
}

TEST_F(RuntimeConfigYamlTest, TextThatWouldReadAsAnotherTypeIsQuoted) {
  // Each value would read as another type if written plain (a boolean, number, null, date,
  // sequence item or empty value), so each is double-quoted; reading it back shows the quotes keep
  // it a string.
  RuntimeCustomProviderConfig odd{"", "yes", std::string("3.5"), std::string("null"), std::string("-x")};
  ASSERT_TRUE(write_runtime_model_configuration(file(), {"true", std::string("2024-01-01")}, {odd}));
  EXPECT_EQ(contents(),
            "model:\n  provider: \"true\"\n  default: \"2024-01-01\"\n"
            "custom_providers:\n"
            "  - name: \"\"\n    base_url: \"yes\"\n    default_model: \"3.5\"\n    key_env: \"null\"\n"
            "    api_mode: \"-x\"\n");
  auto snap = read_runtime_provider_catalog_snapshot(file());
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->provider, "true");
  EXPECT_EQ(snap->default_model, "2024-01-01");
}

TEST_F(RuntimeConfigYamlTest, ReplacedWholeKeepingModeOwnerAndGroup) {
  struct Case {
    mode_t mode;
    uid_t uid;
    gid_t gid;
  };
  // A file can be given an owner or group other than the caller's only when running as root, so
  // those cases are added only then.
  std::vector<Case> cases = {{0604, ::geteuid(), ::getegid()}, {0600, ::geteuid(), ::getegid()}};
  if (::geteuid() == 0) {
    cases.push_back({0640, 1234, 1234});
    cases.push_back({0660, 0, 1234});
    cases.push_back({0444, 1234, 0});
  }
  for (const Case& c : cases) {
    put("model:\n  provider: a\nterminal: local\n");
    ASSERT_EQ(::chown(file().c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(file().c_str(), c.mode), 0);
    struct stat before{};
    ASSERT_EQ(::stat(file().c_str(), &before), 0);
    ASSERT_TRUE(write_runtime_model_configuration(file(), {"b", std::nullopt}, {}));
    struct stat after{};
    ASSERT_EQ(::lstat(file().c_str(), &after), 0);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    // A new inode shows the file was replaced rather than written in place, yet its mode and ids
    // still match the old file's.
    EXPECT_NE(after.st_ino, before.st_ino) << "written through the old inode";
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    EXPECT_EQ(after.st_uid, c.uid);
    EXPECT_EQ(after.st_gid, c.gid);
    EXPECT_EQ(contents(), "model:\n  provider: b\nterminal: local\n");
    // An entry count of 1 means config.tmp was renamed away or removed after a successful rewrite.
    EXPECT_EQ(entries(), 1) << "a temp file was left behind";
    stdfs::remove(file());
  }
}

TEST_F(RuntimeConfigYamlTest, AMissingFileGetsThePlainCreateModeAndAStaleTempGoes) {
  // A stale temp left by an interrupted run must neither block the write nor survive it.
  std::ofstream(dir_.path() / "config.tmp") << "stale half-written text";
  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{0}}) {
    stdfs::remove(file());
    // umask is process-wide, so it is restored right after the call, before any assertion can
    // return early.
    const mode_t previous = ::umask(mask);
    auto written = write_runtime_model_configuration(file(), {"x", std::nullopt}, {});
    ::umask(previous);
    ASSERT_TRUE(written) << written.error().display();
    struct stat st{};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // With no old file to copy from, the new file gets 0666 less the umask; for example 0666 &
    // ~027 gives 0640.
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
    EXPECT_EQ(contents(), "model:\n  provider: x\n");
    EXPECT_EQ(entries(), 1);
  }

  // The folder is never made.
  const stdfs::path nowhere = dir_.path() / "missing" / "config.yaml";
  // The parent folder is missing: the writer reports the OS error and does not create it.
  auto r = write_runtime_model_configuration(nowhere, {"x", std::nullopt}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Failed to write Ostrel runtime config '" + nowhere.string() +
                                     "': No such file or directory (os error 2)");
  EXPECT_FALSE(stdfs::exists(nowhere.parent_path()));
}

TEST_F(RuntimeConfigYamlTest, ALinkInPlaceOfTheFileIsLeftToTheInPlaceWriteWhichRefusesIt) {
  auto elsewhere = dir_.path() / "elsewhere.yaml";
  std::ofstream(elsewhere) << "keep: me\n";
  struct Case {
    std::string name;
    stdfs::path target;
  };
  const Case cases[] = {{"to a file", elsewhere}, {"dangling", dir_.path() / "nothing.yaml"}};
  for (const Case& c : cases) {
    stdfs::remove(file());
    // Whether the link points to a file or to nothing, the writer does not replace it. The error
    // is os error 40, as an open that refuses to follow a final symlink reports.
    stdfs::create_symlink(c.target, file());
    auto r = write_runtime_model_configuration(file(), {"x", std::nullopt}, {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), "Failed to write Ostrel runtime config '" + file().string() +
                                       "': Too many levels of symbolic links (os error 40)")
        << c.name;
    EXPECT_TRUE(stdfs::is_symlink(file())) << c.name;
    // The link itself is kept as it was, and a dangling target is not created.
    EXPECT_EQ(stdfs::read_symlink(file()), c.target) << c.name;
    EXPECT_FALSE(stdfs::exists(dir_.path() / "config.tmp")) << c.name;
  }
  EXPECT_EQ(read_whole(elsewhere), "keep: me\n");
  EXPECT_FALSE(stdfs::exists(dir_.path() / "nothing.yaml"));
}

// Many custom providers make a text long enough that a rewrite in place would be caught
// half done.
std::vector<RuntimeCustomProviderConfig> many_providers(const std::string& tag) {
  // A hundred entries of several lines each push the text well past the 5000 bytes that learn()
  // requires.
  std::vector<RuntimeCustomProviderConfig> out;
  for (int i = 0; i < 100; ++i) {
    out.push_back({"gw-" + tag + "-" + std::to_string(i), "http://10.0.0." + std::to_string(i % 250) + "/v1",
                   std::string("model-" + tag), std::string("KEY_" + std::to_string(i)), std::nullopt});
  }
  return out;
}

// Two selections written in turn (`write(i)` writes the one of i's parity), and the two
// whole texts they give.
struct TwoTexts {
  stdfs::path file;
  std::vector<RuntimeCustomProviderConfig> a = many_providers("a"), b = many_providers("b");
  std::string text_a = {}, text_b = {};

  // An even i writes selection a and an odd i selection b, so consecutive writes always change the
  // text.
  bool write(std::size_t i) const {
    return write_runtime_model_configuration(file, {i % 2 == 0 ? "custom:a" : "custom:b", std::nullopt},
                                             i % 2 == 0 ? a : b)
        .ok();
  }
  // Learns both texts, leaving text_a in the file.
  bool learn() {
    // Writes b first and then a, so the file starts from text_a. The size check rejects texts too
    // short for a partial write to be caught between reads.
    if (!write(1)) return false;
    text_b = read_whole(file).value_or("");
    if (!write(0)) return false;
    text_a = read_whole(file).value_or("");
    return text_a.size() > 5000 && text_b.size() > 5000;
  }
  // Anything else, including an empty text, counts as partial.
  bool is_whole(const std::string& seen) const { return seen == text_a || seen == text_b; }
};

TEST_F(RuntimeConfigYamlTest, AConcurrentReaderSeesOnlyWholeTexts) {
  TwoTexts texts{file()};
  ASSERT_TRUE(texts.learn());

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<std::string> bad;
  // The reader loops until done and counts its reads. A missing file also counts as bad, because
  // replacing the file must never leave the path absent. bad is touched only by this thread until
  // join.
  std::thread reader([&] {
    while (!done.load()) {
      std::optional<std::string> seen = read_whole(file());
      if (!seen || !texts.is_whole(*seen)) {
        if (bad.size() < 3) bad.push_back(seen ? std::to_string(seen->size()) + " bytes" : "no file");
      }
      reads.fetch_add(1);
    }
  });
  while (reads.load() == 0) std::this_thread::yield();
  bool all_written = true;
  // texts.write(i) comes first in the && so that an earlier failure does not skip later writes. i
  // runs from 1 to 100 and ends on an even i, so the last write leaves text_a.
  for (std::size_t i = 1; i <= 100; ++i) all_written = texts.write(i) && all_written;
  done.store(true);
  reader.join();

  EXPECT_TRUE(all_written);
  EXPECT_EQ(bad, std::vector<std::string>{}) << "a reader saw a partial file (" << reads.load() << " reads)";
  EXPECT_EQ(contents(), texts.text_a);
  EXPECT_EQ(entries(), 1);
}

TEST_F(RuntimeConfigYamlTest, AKillDuringRewritesLeavesTheOldTextOrTheNewWhole) {
  TwoTexts texts{file()};
  ASSERT_TRUE(texts.learn());

  for (int round = 0; round < 30; ++round) {
    // The pipe tells the parent that the child has finished its first rewrite, so the kill always
    // lands after the writing has begun.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      // The child rewrites until it is killed; the bound is far beyond what the short sleep
      // allows. _exit keeps the child from running the parent's test teardown and destructors.
      for (std::size_t i = 1; i < 100000; ++i) {
        if (!texts.write(i)) ::_exit(1);
        if (i == 1 && ::write(ready[1], "x", 1) != 1) ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the writer failed before its first rewrite";
    ::close(ready[0]);
    // A different moment in the rewrite loop each round.
    ::usleep(static_cast<useconds_t>(round * 97 % 1500));
    // SIGKILL cannot be caught, so the writer gets no chance to clean up its temp file.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    // Whatever the moment of the kill, the path must hold one of the two whole texts, never a
    // partial file or none.
    std::optional<std::string> left = read_whole(file());
    ASSERT_TRUE(left) << "round " << round;
    EXPECT_TRUE(texts.is_whole(*left)) << "round " << round << ": " << left->size() << " bytes";
  }
  // A temp cut short by the kill is cleared by the next rewrite.
  ASSERT_TRUE(texts.write(0));
  EXPECT_EQ(contents(), texts.text_a);
  EXPECT_EQ(entries(), 1);
}

// The kill above lands wherever the clock puts it, mostly outside the few microseconds in
// which the text is written. Here the kernel kills the writer in the middle of its text: a
// file-size limit below the text's length makes the write that crosses it raise SIGXFSZ.
TEST_F(RuntimeConfigYamlTest, AWriterKilledHalfwayThroughItsTextLeavesTheOldTextWhole) {
  TwoTexts texts{file()};
  ASSERT_TRUE(texts.learn());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No core limit, so the signal's default action writes no core file.
    const struct rlimit no_core {0, 0};
    // The limit is half of text_b, the text that write(1) produces, so the write that crosses it
    // raises SIGXFSZ partway through the text.
    const struct rlimit half {texts.text_b.size() / 2, texts.text_b.size() / 2};
    ::signal(SIGXFSZ, SIG_DFL);
    // Exit code 2 marks a setup failure; the WIFSIGNALED check below then fails, since the child
    // was not killed.
    if (::setrlimit(RLIMIT_CORE, &no_core) != 0 || ::setrlimit(RLIMIT_FSIZE, &half) != 0) ::_exit(2);
    texts.write(1);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was not killed in its write (status " << status << ")";
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);

  const std::optional<std::string> left = read_whole(file());
  ASSERT_TRUE(left);
  // The file still holds text_a at its full size: the half-written text reached only the temp
  // file.
  EXPECT_EQ(left->size(), texts.text_a.size());
  EXPECT_TRUE(*left == texts.text_a);
}

TEST_F(RuntimeConfigYamlTest, RefusedFilesAreLeftAlone) {
  const std::string root_error = error_text("' must contain a YAML mapping at the document root.");
  const std::string model_error = "Ostrel runtime config field 'model' must be a YAML mapping.";
  const std::string parse = "Failed to parse Ostrel runtime config '" + file().string() + "': ";
  struct Case {
    std::string text;
    std::string writer_error;
    bool reader_fails;
    std::optional<std::string> reader_provider = std::nullopt;  // the reader looks through tags
  };
  // For each case: the file's text, the writer's error, whether the reader fails, and the provider
  // the reader still finds. The writer and reader differ only where model is not a mapping: the
  // reader then finds no model, except that it looks through a tag on a mapping.
  const std::vector<Case> cases = {
      {"# only a comment\n", root_error, true},
      {"model: {provider: a}\n---\nmodel: {provider: b}\n",
       parse + "the file holds more than one YAML document", true},
      {",\n", parse + "unexpected character ',' at line 1 column 1", true},
      {std::string("model: {provider: a}\nkey: a\0b\n", 29), parse + "unacceptable character #x0000 at line 2 column 7",
       true},
      {"a: 1\n---\n---\n", parse + "the file holds more than one YAML document", true},
      {"- a\n- b\n", root_error, true},
      {"just text\n", root_error, true},
      {"model: gpt-4o\n", model_error, false},
      {"model:\n", model_error, false},
      {"model: !custom {provider: a}\n", model_error, false, "a"},
      {"model: {provider: a}\nmodel: {provider: b}\n", parse + "duplicate key 'model' at line 2 column 1", true},
      {"model: [\n", parse + "end of sequence flow not found at line 2 column 1", true},
  };
  for (const auto& c : cases) {
    put(c.text);
    auto w = write_runtime_model_configuration(file(), {"x", std::nullopt}, {});
    ASSERT_FALSE(w) << c.text;
    EXPECT_EQ(w.error().display(), c.writer_error) << c.text;
    // The refused file must be unchanged, byte for byte.
    EXPECT_EQ(contents(), c.text);
    auto r = read_runtime_provider_catalog_snapshot(file());
    // Parse errors and a root that is not a mapping fail both calls; a model that is not a mapping
    // fails only the writer.
    EXPECT_EQ(!r, c.reader_fails) << c.text;
    if (r) {
      RuntimeProviderCatalogSnapshot want;
      want.provider = c.reader_provider;
      EXPECT_EQ(r.value(), want) << c.text;
    }
  }
}

TEST_F(RuntimeConfigYamlTest, UnreadableFileIsAReadError) {
  // A byte that is not valid UTF-8 fails while the text is read, before any YAML parsing.
  put("model: \xff\n");
  auto r = read_runtime_provider_catalog_snapshot(file());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Failed to read Ostrel runtime config '" + file().string() +
                                     "': stream did not contain valid UTF-8");
  stdfs::remove(file());
  stdfs::create_directory(file());
  r = read_runtime_provider_catalog_snapshot(file());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Failed to read Ostrel runtime config '" + file().string() +
                                     "': Is a directory (os error 21)");
}

TEST_F(RuntimeConfigYamlTest, MissingOrBlankFileReadsEmpty) {
  // A missing file is not an error for the reader, and reading does not create it.
  auto r = read_runtime_provider_catalog_snapshot(file());
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value(), RuntimeProviderCatalogSnapshot{});
  // Whitespace-only text also reads as empty rather than as a document without a root mapping.
  EXPECT_FALSE(stdfs::exists(file()));
  put(" \n\t\n");
  EXPECT_EQ(read_runtime_provider_catalog_snapshot(file()).value(), RuntimeProviderCatalogSnapshot{});
}

TEST_F(RuntimeConfigYamlTest, SnapshotReadsModelAndProviderCatalog) {
  // The provider is trimmed and the numeric default reads as text. In models, repeats, empty, null
  // and boolean entries are dropped and 7 is kept as text. An entry whose key reads as a boolean
  // is skipped, as is an entry that is not a mapping; tags are looked through; custom_providers is
  // never read.
  put("model:\n  provider: ' custom:local '\n  default: 3\n  base_url: http://127.0.0.1:8080\n  api_mode: chat\n"
      "providers:\n"
      "  local:\n    name: Local\n    api: openai\n    default_model: a\n    models: [a, b, a, '', ~, true, 7]\n"
      "  true: {name: skipped because the key reads as absent}\n"
      "  scalar: not a mapping\n"
      "  !!str 42: !tagged {models: !list [x]}\n"
      "  bare: {}\n"
      "custom_providers:\n  - name: never read\n");
  auto r = read_runtime_provider_catalog_snapshot(file());
  ASSERT_TRUE(r) << r.error().display();
  RuntimeProviderCatalogSnapshot want;
  want.provider = "custom:local";
  want.default_model = "3";
  want.base_url = "http://127.0.0.1:8080";
  want.providers = {
      {"local", "Local", "openai", "a", {"a", "b", "7"}},
      {"42", std::nullopt, std::nullopt, std::nullopt, {"x"}},
      {"bare", std::nullopt, std::nullopt, std::nullopt, {}},
  };
  EXPECT_EQ(r.value(), want);

  // A boolean default reads as absent, and a providers sequence in place of a mapping gives no
  // catalog; neither fails the read.
  put("model:\n  default: true\nproviders:\n  - local\n");
  r = read_runtime_provider_catalog_snapshot(file());
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value(), RuntimeProviderCatalogSnapshot{});
}

TEST_F(RuntimeConfigYamlTest, WrittenFileReadsBackItsModelButNotCustomProviders) {
  // The snapshot reads only model and the providers mapping, so the custom_providers just written
  // do not appear in it.
  ASSERT_TRUE(write_runtime_model_configuration(file(), {"custom:yelt-ollama", std::string("qwen")}, {ollama()}));
  RuntimeProviderCatalogSnapshot want;
  want.provider = "custom:yelt-ollama";
  want.default_model = "qwen";
  EXPECT_EQ(read_runtime_provider_catalog_snapshot(file()).value(), want);
}

TEST_F(RuntimeConfigYamlTest, SelfReferencingAliasDoesNotRecurse) {
  // The alias inside its own anchored node must be written again as an alias, not expanded, or
  // emitting would never end.
  put("loop: &l [1, *l]\nmodel: {provider: a}\n");
  ASSERT_TRUE(write_runtime_model_configuration(file(), {"b", std::nullopt}, {}));
  EXPECT_EQ(contents(), "loop: &a1\n  - 1\n  - *a1\nmodel:\n  provider: b\n");
}

TEST_F(RuntimeConfigYamlTest, EditingAnAliasedModelLeavesItsOtherUsesAlone) {
  // `backup` and `base` are the runtime's own keys: sharing a node with `model` must not
  // make them follow the edit.
  put("model: &m {provider: a, default: x}\nbackup: *m\n");
  ASSERT_TRUE(write_runtime_model_configuration(file(), {"b", std::nullopt}, {}));
  // The writer edits a copy for model: the anchor is dropped, and backup, which aliased it, is
  // expanded to the old content.
  EXPECT_EQ(contents(), "model:\n  provider: b\nbackup:\n  provider: a\n  default: x\n");

  put("base: &m {provider: a, base_url: u}\nmodel: *m\nagain: *m\n");
  ASSERT_TRUE(write_runtime_model_configuration(file(), {"custom:b", std::nullopt}, {}));
  // When model is itself an alias, model gets the edited copy (base_url dropped for a custom
  // provider), while the anchor stays on base and again still aliases the unedited node.
  EXPECT_EQ(contents(),
            "base: &a1\n  provider: a\n  base_url: u\nmodel:\n  provider: custom:b\nagain: *a1\n");
}

TEST_F(RuntimeConfigYamlTest, ALoneCarriageReturnIsALineBreak) {
  // A lone \r ends a line just as \r\n does: the tagged empty value becomes !t with an empty
  // string, and the two further \r are empty lines.
  put("odd: !t\r\r\rnext: 'x'\r\nmodel: {provider: a}\r\n");
  ASSERT_TRUE(write_runtime_model_configuration(file(), {"b", std::nullopt}, {}));
  EXPECT_EQ(contents(), "odd: !t \"\"\nnext: \"x\"\nmodel:\n  provider: b\n");
}

TEST_F(RuntimeConfigYamlTest, TaggedCollectionKeysAreWrittenAsExplicitKeys) {
  // Keys that are collections are written in the explicit "? key" and ": value" form with their
  // tags kept, and the result still parses.
  put("k: {!t [i]: x, !!map {a: b}: y}\nmodel: {provider: a}\n");
  ASSERT_TRUE(write_runtime_model_configuration(file(), {"b", std::nullopt}, {}));
  EXPECT_EQ(contents(),
            "k:\n  ? !t\n    - i\n  : x\n  ? !!map\n    ? a\n    : b\n  : y\n"
            "model:\n  provider: b\n");
  EXPECT_TRUE(read_runtime_provider_catalog_snapshot(file()));
}

TEST_F(RuntimeConfigYamlTest, KeysTooLongForTheImplicitFormAreWrittenAsExplicitKeys) {
  // A plain key just under the 1024-character limit of "key: value" grows past it once
  // quoted with its tabs escaped; written so, the file would no longer parse.
  const std::string key = std::string(1004, '1') + "\t\t\t\t\t" + std::string(10, '0');
  put(key + ": !!x ''\nshort: 3\nmodel: {provider: a}\n");
  ASSERT_TRUE(write_runtime_model_configuration(file(), {"b", std::nullopt}, {}));
  EXPECT_EQ(contents(), "? \"" + std::string(1004, '1') + "\\t\\t\\t\\t\\t" + std::string(10, '0') +
                            "\"\n: !!x \"\"\nshort: 3\nmodel:\n  provider: b\n");
  auto root = read_runtime_config_root(file());
  ASSERT_TRUE(root) << root.error().display();
  // The !!x shorthand resolves to its full tag under the standard yaml.org prefix.
  EXPECT_EQ(root.value()[key].Tag(), "tag:yaml.org,2002:x");
  EXPECT_EQ(yaml_mapping_string_entry(root.value(), "short"), "3");
  // Rewriting the rewritten file keeps it.
  const std::string once = contents();
  ASSERT_TRUE(write_runtime_model_configuration(file(), {"b", std::nullopt}, {}));
  // The explicit-key form is stable: rewriting gives the same bytes.
  EXPECT_EQ(contents(), once);
}

TEST(YamlTrimmedTextTest, Rule) {
  struct Case {
    std::string yaml;
    std::optional<std::string> text;
  };
  // Scalars are trimmed, including escaped ideographic space and tabs, and numbers read as their
  // text. Booleans, null, empty text, collections and unknown tags give none; a quoted or !!str
  // value is kept, and "yes" counts as text, not a boolean.
  const std::vector<Case> cases = {
      {"v: ' padded '", "padded"}, {"v: \"\\u3000x\\t\"", "x"}, {"v: 3", "3"},  {"v: -1.5", "-1.5"},
      {"v: true", std::nullopt},   {"v: 'true'", "true"},      {"v: ~", std::nullopt},
      {"v: null", std::nullopt},   {"v: ''", std::nullopt},    {"v: [a]", std::nullopt},
      {"v: {a: b}", std::nullopt}, {"v: !!str 5", "5"},        {"v: !other x", std::nullopt},
      {"v: yes", "yes"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, so no earlier file can be read.
    ov::test::TempDir dir;
    auto f = dir.path() / "c.yaml";
    std::ofstream(f) << c.yaml << "\n";
    auto root = read_runtime_config_root(f);
    ASSERT_TRUE(root) << c.yaml;
    EXPECT_EQ(yaml_mapping_string_entry(root.value(), "v"), c.text) << c.yaml;
  }
}

TEST(RuntimeConfigYamlRoundTripTest, WrittenTextsReadBackUnchanged) {
  // Texts that start with or contain YAML indicators, or that could read as null, a boolean, a
  // number, a time or a merge key if written plain; each must come back as the same string.
  const std::vector<std::string> texts = {
      "a: b", "#x",   "x #y", "[x",  "*x",  "&x",   "!x",  "|x",   ">x",  "%x",    "@x",  "`x",
      "'x",   "\"x",  "{x",   "?x",  "x\ny", "café", "a\tb", "~",    "null", "NO",   "off", "0x1F",
      ".inf", "1e3",  "0755", "1_0", "12:30", "-",  "- x", "<<",   "=",   "y",     "\\",  "x:",
      "✓ ok", "a,b",  "]",    "}",   "llama3.1:8b", "custom:yelt-ollama"};
  for (const auto& t : texts) {
    ov::test::TempDir dir;
    auto f = dir.path() / "config.yaml";
    // Written first into a missing file, so the first pass covers emitting from an empty document.
    ASSERT_TRUE(write_runtime_model_configuration(f, {"p", t}, {})) << t;
    auto snap = read_runtime_provider_catalog_snapshot(f);
    ASSERT_TRUE(snap) << t << ": " << snap.error().display();
    EXPECT_EQ(snap->default_model, t) << t;
    // A second rewrite keeps the quoted scalar as it is.
    ASSERT_TRUE(write_runtime_model_configuration(f, {"p", t}, {})) << t;
    EXPECT_EQ(read_runtime_provider_catalog_snapshot(f)->default_model, t) << t;
  }
}

}  // namespace
}  // namespace ov::provisioner

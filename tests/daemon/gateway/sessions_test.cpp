/*
 * Tests how the gateway ties a cloud chat id to a session of the command-line program: reading and
 * writing the JSON session map, scanning command output for a session id, and a resolve-or-create
 * flow that checks the map, then a listing, then creates, discovers and renames a session. The
 * fake program records each call as its working directory, a '|' and its arguments. Rules added
 * with on() script the shell answer for calls whose arguments begin with a given text, so each
 * test can inject failures, hangs or odd output. LogCapture gathers log lines for matching as
 * text. A second flow keeps one persistent session id in a plain file.
 */
#include "daemon/gateway/sessions.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>

#include "daemon/gateway/gateway_test_support.hpp"

namespace ov::gateway {
namespace {

using namespace std::chrono_literals;
using test::GatewayFixture;
using test::LogCapture;
using Strings = std::vector<std::string>;

// Two well-formed session ids; the tests tell them apart by their last six letters.
constexpr char kOldSession[] = "20250101_000000_aaaaaa";
constexpr char kMySession[] = "20250102_000000_bbbbbb";

// The calls of the fake with their working directories checked and removed.
Strings args_of_calls(const GatewayFixture& f, const std::string& cwd) {
  Strings out;
  for (const auto& call : f.ostrel.calls()) {
    // Each call is recorded as "cwd|args". Splitting at the first bar keeps any bar inside the
    // arguments. A wrong directory fails the EXPECT, but the arguments are still collected.
    const auto bar = call.find('|');
    EXPECT_EQ(call.substr(0, bar), cwd) << call;
    out.push_back(call.substr(bar + 1));
  }
  return out;
}

// The exact bytes are written with no trailing newline, so malformed and non-UTF-8 map contents
// reach the loader unchanged.
void write_session_text(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::vector<std::filesystem::path> moved_aside(const GatewayFixture& f) {
  std::vector<std::filesystem::path> out;
  // A moved-aside copy is any file beside the map whose name starts with the map name plus
  // ".corrupt-"; the rest of the name is not checked.
  for (const auto& e : std::filesystem::directory_iterator(f.paths.session_map.parent_path())) {
    if (e.path().filename().string().starts_with("gateway-session-map.json.corrupt-")) out.push_back(e.path());
  }
  return out;
}

TEST(FirstSessionIdTest, FindsTheFirstWindowOfTheIdForm) {
  // The id shape is eight digits, '_', six digits, '_', six lowercase letters: a and b pass, while
  // capitals, 'g' and a five-letter tail fail. Spaces, CR, LF and tab inside the window are
  // skipped, and surrounding characters are allowed, so "x...y" still yields the id. With several
  // candidates the first complete one wins: the seven-digit prefix is passed over and the bbbbbb
  // id beats the later aaaaaa one.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {"no sessions yet", std::nullopt},
      {"20250101_000000_aaaaaa  My chat", kOldSession},
      {"x20250101_000000_aaaaaay", kOldSession},
      {"2025 0101_0000\r\n00_aa\taaaa", kOldSession},
      {"20250101_000000_AAAAAA", std::nullopt},
      {"20250101_000000_aaaaag", std::nullopt},
      {"2025010_000000_aaaaaa 20250102_000000_bbbbbb 20250101_000000_aaaaaa", kMySession},
      {"20250101_000000_aaaaa", std::nullopt},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(first_session_id_in_output(text), id) << text;
}

TEST(SessionMapTest, LoadsTheFormsItAcceptsAndRefusesTheRest) {
  GatewayFixture f;
  // A missing map file is not an error; it loads as version 1 with no sessions.
  auto empty = load_gateway_session_map(f.paths);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (GatewaySessionMap{1, {}}));

  // A missing sessions key defaults to empty and keeps the stored version.
  write_session_text(f.paths.session_map, R"({"version": 3})");
  auto no_sessions = load_gateway_session_map(f.paths);
  ASSERT_TRUE(no_sessions);
  EXPECT_EQ(*no_sessions, (GatewaySessionMap{3, {}}));

  // A top-level array is read by position as version then sessions. A session entry can also be a
  // three-element array, read in field order: id, title, last used.
  write_session_text(f.paths.session_map, R"([1, {"c": ["o", "c", "t"]}])");
  auto arrays = load_gateway_session_map(f.paths);
  ASSERT_TRUE(arrays) << arrays.error().display();
  EXPECT_EQ(arrays->sessions.at("c"), (OstrelSessionInfo{"o", "c", "t"}));

  // The version is required. The error gives the position where the object closed: column 16 is
  // the final brace of this 16-character text.
  write_session_text(f.paths.session_map, R"({"sessions": {}})");
  auto no_version = load_gateway_session_map(f.paths);
  ASSERT_FALSE(no_version);
  EXPECT_EQ(no_version.error().display(), "JSON error: missing field `version` at line 1 column 16");
}

TEST(SessionMapTest, UpdateWritesThePrettyMapWithItsModeAndIgnoresBlankIds) {
  GatewayFixture f;
  // A blank session id and a blank cloud id both report success but write nothing, so no map file
  // appears.
  ASSERT_TRUE(update_gateway_session_mapping(f.paths, "chat-1", "  "));
  ASSERT_TRUE(update_gateway_session_mapping(f.paths, " ", kOldSession));
  EXPECT_FALSE(std::filesystem::exists(f.paths.session_map));

  LogCapture log;
  // The cloud id keeps its leading space, both as the key and as the title. The second update
  // replaces the first id instead of adding an entry.
  ASSERT_TRUE(update_gateway_session_mapping(f.paths, " chat-1", kOldSession));
  ASSERT_TRUE(update_gateway_session_mapping(f.paths, " chat-1", kMySession));
  const std::string text = f.read(f.paths.session_map);
  // The regex pins the layout: two-space indent, keys in the order version, sessions, then id,
  // title, last_used, and last_used as a UTC timestamp to the second ending in Z.
  const std::regex layout(
      "\\{\n  \"version\": 1,\n  \"sessions\": \\{\n    \" chat-1\": \\{\n"
      "      \"ostrel_session_id\": \"20250102_000000_bbbbbb\",\n      \"title\": \" chat-1\",\n"
      "      \"last_used\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"\n    \\}\n  \\}\n\\}");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
  struct stat st {};
  ASSERT_EQ(::stat(f.paths.session_map.c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits. The map is created readable and writable by the
  // owner and readable by the group.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // find returns an empty string when no line matches, so "not empty" means the line was logged
  // with the latest id.
  EXPECT_NE(log.find("INFO ov_daemon: Updated gateway session mapping to active Ostrel session "
                     "cloud_session_id= chat-1 ostrel_session_id=20250102_000000_bbbbbb"),
            "");
}

TEST(ResolveSessionTest, AMappedSessionIsUsedWithoutRunningAnything) {
  GatewayFixture f;
  write_session_text(f.paths.session_map,
             R"({"version":1,"sessions":{"chat-1":)"
             R"({"ostrel_session_id":" kept as stored ","title":"chat-1","last_used":"x"}}})");
  // The stored id has spaces around it and comes back untouched, and the fake records no calls. A
  // usable map entry skips the program entirely.
  auto id = resolve_or_create_ostrel_session(f.paths, "chat-1", f.ostrel.program());
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(*id, " kept as stored ");
  EXPECT_TRUE(f.ostrel.calls().empty());
}

TEST(ResolveSessionTest, TheListedSessionIsTheOneOnTheLineThatNamesTheCloudSession) {
  GatewayFixture f;
  f.ostrel.add_session(kMySession, "Chat-42");
  f.ostrel.add_session(kOldSession, "unrelated conversation");  // newer, so listed first
  // An entry whose id is blank counts as no entry.
  write_session_text(f.paths.session_map,
             R"({"version":1,"sessions":{"chat-42":{"ostrel_session_id":"  ","title":"chat-42","last_used":"x"}}})");
  LogCapture log("info");
  // One listing runs in the session directory. kOldSession's line comes first, but its title does
  // not name the cloud id, so the id on the line titled Chat-42 is taken; the title match ignores
  // case.
  auto id = resolve_or_create_ostrel_session(f.paths, "chat-42", f.ostrel.program());
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(*id, kMySession);
  EXPECT_EQ(args_of_calls(f, GatewayFixture::session_cwd()), Strings{"sessions list"});
  EXPECT_EQ(load_gateway_session_map(f.paths)->sessions.at("chat-42").ostrel_session_id, kMySession);
  EXPECT_NE(log.find("Found existing Ostrel session via sessions list cloud_session_id=chat-42"), "");
  // Finding a session through the listing also logs the created-and-persisted line, so that line
  // does not tell the two paths apart.
  EXPECT_NE(log.find("Created and persisted new Ostrel session mapping cloud_session_id=chat-42"), "");
}

TEST(ResolveSessionTest, WithoutAListedSessionANewOneIsCreatedRenamedAndMapped) {
  struct Case {
    std::string name;
    std::string listing_fragment;  // for a plain "sessions list"
  };
  // These are three ways the listing yields nothing usable: no output, a line naming chat-7 that
  // carries no id (the other line's id does not count), and a failing listing. Each falls through
  // to creation.
  const Case cases[] = {
      {"nothing listed", ""},
      {"the matching line has no id", "printf '%s\\n' '20250101_000000_aaaaaa  other' '(chat-7 draft)'"},
      {"listing fails", "echo broken >&2; exit 1"},
  };
  for (const auto& c : cases) {
    GatewayFixture f;
    if (!c.listing_fragment.empty()) f.ostrel.on("sessions list", c.listing_fragment);
    // The session commands of the store itself, newer rules than the listing rule.
    f.ostrel.on("sessions list --source", "tac \"$dir/sessions.txt\" | cut -f1");
    auto id = resolve_or_create_ostrel_session(f.paths, "chat-7", f.ostrel.program());
    ASSERT_TRUE(id) << c.name << ": " << id.error().display();
    // The store gains exactly one session, retitled chat-7 by the rename. Its id is what
    // resolution returns and maps.
    ASSERT_EQ(f.ostrel.sessions().size(), 1u) << c.name;
    EXPECT_EQ(*id, f.ostrel.sessions()[0].first) << c.name;
    EXPECT_EQ(f.ostrel.sessions()[0].second, "chat-7") << c.name;
    // The calls run in this order: the plain listing, creation with "-z Session init", a listing
    // of up to 20 CLI sessions to discover the new id, then the rename to the cloud id.
    EXPECT_EQ(args_of_calls(f, GatewayFixture::session_cwd()),
              (Strings{"sessions list", "-z Session init", "sessions list --source cli --limit 20",
                       "sessions rename " + *id + " chat-7"}))
        << c.name;
    EXPECT_EQ(load_gateway_session_map(f.paths)->sessions.at("chat-7").ostrel_session_id, *id) << c.name;
  }
}

TEST(ResolveSessionTest, CreationAndRenameFailures) {
  {
    GatewayFixture f;
    // Creation exits with 4. The status and the raw stderr, with its spaces and newline kept, go
    // into the error.
    f.ostrel.on("-z", "printf ' disk full \\n' >&2; exit 4");
    auto id = resolve_or_create_ostrel_session(f.paths, "chat-1", f.ostrel.program());
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().display(), "Ostrel CLI session creation failed (4):  disk full \n");
  }
  {
    GatewayFixture f;
    // The discovery listing exits with 5; unlike the creation error, its stderr is trimmed in the
    // message.
    f.ostrel.on("sessions list --source", "echo ' no store ' >&2; exit 5");
    auto id = resolve_or_create_ostrel_session(f.paths, "chat-1", f.ostrel.program());
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().display(), "Ostrel sessions list failed while discovering latest session id (5): no store");
  }
  {
    GatewayFixture f;
    // Discovery succeeds but prints no id-shaped text, which gives its own error.
    f.ostrel.on("sessions list --source", "echo 'no sessions'");
    auto id = resolve_or_create_ostrel_session(f.paths, "chat-1", f.ostrel.program());
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().display(), "Ostrel session bootstrap did not yield a discoverable session id.");
  }
  {
    GatewayFixture f;
    // A failed rename is not fatal: the discovered id is still mapped and returned. The warning
    // carries detail=<redacted> instead of the stderr text.
    f.ostrel.on("sessions rename", "echo ' rename refused: token=abc ' >&2; exit 1");
    LogCapture log;
    auto id = resolve_or_create_ostrel_session(f.paths, "chat-1", f.ostrel.program());
    ASSERT_TRUE(id) << id.error().display();
    EXPECT_EQ(load_gateway_session_map(f.paths)->sessions.at("chat-1").ostrel_session_id, *id);
    EXPECT_NE(log.find("WARN ov_daemon: Ostrel session rename to cloud session id failed; continuing with "
                       "discovered session id cloud_session_id=chat-1 ostrel_session_id=" +
                       *id + " detail=<redacted>"),
              "");
  }
}

TEST(ResolveSessionTest, AnOptionShapedCloudIdIsNeverPassedToRename) {
  GatewayFixture f;
  LogCapture log;
  // A cloud id starting with '-' would look like an option to the program, so no rename call is
  // made at all. This is logged as a failed rename with its own detail, and the mapping still
  // records the discovered id.
  auto id = resolve_or_create_ostrel_session(f.paths, "--help", f.ostrel.program());
  ASSERT_TRUE(id) << id.error().display();
  for (const auto& call : f.ostrel.calls()) EXPECT_EQ(call.find("rename"), std::string::npos) << call;
  EXPECT_NE(log.find("Ostrel session rename to cloud session id failed; continuing with discovered session id "
                     "cloud_session_id=--help ostrel_session_id=" +
                     *id + " detail=cloud session id begins with '-'"),
            "");
  EXPECT_EQ(load_gateway_session_map(f.paths)->sessions.at("--help").ostrel_session_id, *id);
}

TEST(ResolveSessionTest, HungCommandsAreKilledAtTheirBound) {
  GatewayFixture f;
  // Long enough for a loaded machine to run the commands that do answer.
  f.paths.session_command_bound = 4s;
  // The plain listing and the rename hang, while discovery answers from the store.
  f.ostrel.on("sessions list", "sleep 60");
  f.ostrel.on("sessions list --source", "tac \"$dir/sessions.txt\" | cut -f1");
  f.ostrel.on("sessions rename", "sleep 60");
  LogCapture log;
  const auto started = std::chrono::steady_clock::now();
  // The hung listing falls through to creation; the hung rename is warned about.
  auto id = resolve_or_create_ostrel_session(f.paths, "chat-1", f.ostrel.program());
  ASSERT_TRUE(id) << id.error().display();
  // A killed command shows up in the warning detail as "timed out after 4 s".
  EXPECT_NE(log.find("detail=timed out after 4 s"), "");

  // Creation now hangs too. Its timeout becomes the creation error, reported with status -1.
  f.ostrel.on("-z", "sleep 60");
  auto hung = resolve_or_create_ostrel_session(f.paths, "chat-2", f.ostrel.program());
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().display(), "Ostrel CLI session creation failed (-1): timed out after 4 s");
  // Four commands hang at 4 s each, 16 s in all; the 50 s limit shows each was killed near its
  // bound rather than left to sleep for 60 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 50s);
}

TEST(ResolveSessionTest, AnUnreadableMapIsMovedAsideAndANewOneStarted) {
  // The bad maps are text that is not JSON, JSON lacking the required version, and bytes that are
  // not UTF-8.
  const std::string bad_maps[] = {"{not json", R"({"sessions":{}})", "\xff\xfe"};
  for (const auto& bad : bad_maps) {
    GatewayFixture f;
    write_session_text(f.paths.session_map, bad);
    LogCapture log;
    auto id = resolve_or_create_ostrel_session(f.paths, "chat-1", f.ostrel.program());
    ASSERT_TRUE(id) << id.error().display();
    // The unreadable file is renamed aside byte for byte, a fresh map holds the new mapping, and a
    // warning names the map path.
    const auto aside = moved_aside(f);
    ASSERT_EQ(aside.size(), 1u) << bad;
    EXPECT_EQ(f.read(aside[0]), bad);
    EXPECT_EQ(load_gateway_session_map(f.paths)->sessions.at("chat-1").ostrel_session_id, *id);
    EXPECT_NE(log.find("WARN ov_daemon: Moved unreadable gateway session map aside path=" +
                       f.paths.session_map.string()),
              "");
  }
  GatewayFixture f;
  // The same recovery applies to a direct update. An empty array has no version, so it is moved
  // aside and the new map holds only chat-9.
  write_session_text(f.paths.session_map, "[]");
  ASSERT_TRUE(update_gateway_session_mapping(f.paths, "chat-9", kOldSession));
  EXPECT_EQ(moved_aside(f).size(), 1u);
  EXPECT_EQ(load_gateway_session_map(f.paths)->sessions.size(), 1u);
}

TEST(ResolveSessionTest, RefusesBlankCloudIdsAndAMissingProgram) {
  GatewayFixture f;
  // A space and a tab count as empty.
  auto blank = resolve_or_create_ostrel_session(f.paths, " \t", f.ostrel.program());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().display(), "cloud_session_id is empty; cannot resolve Ostrel session.");
  const auto missing = f.temp.path() / "missing-ostrel";
  // The program path is checked before anything runs, and the message quotes it.
  auto none = resolve_or_create_ostrel_session(f.paths, "chat-1", missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(),
            "Ostrel CLI executable not found at '" + missing.string() + "'. Cannot create session.");
}

TEST(PersistentSessionTest, StoredIdIsReusedElseANewOneIsCreatedAndStored) {
  GatewayFixture f;
  // The stored id is trimmed of spaces and the newline, and it is used without calling the
  // program.
  write_session_text(f.paths.current_session, "  20250101_000000_aaaaaa \n");
  auto stored = get_or_create_gateway_ostrel_session(f.paths, f.ostrel.program());
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, kOldSession);
  EXPECT_TRUE(f.ostrel.calls().empty());

  write_session_text(f.paths.current_session, " \n");
  // A whitespace-only file counts as no id. Creation's exit 3 and its output are ignored; only the
  // id from the discovery listing matters.
  f.ostrel.on("-z", "echo creation output is ignored; exit 3");
  f.ostrel.on("sessions list --source", "echo '20250102_000000_bbbbbb  newest'");
  LogCapture log;
  auto created = get_or_create_gateway_ostrel_session(f.paths, f.ostrel.program());
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(*created, kMySession);
  // The new id is stored with no trailing newline.
  EXPECT_EQ(f.read(f.paths.current_session), kMySession);
  const Strings calls = f.ostrel.calls();
  ASSERT_EQ(calls.size(), 2u);
  // Creation runs in the test process's current directory with "-z Gateway session init", while
  // discovery runs in the session directory.
  EXPECT_EQ(calls[0], std::filesystem::current_path().string() + "|-z Gateway session init");
  EXPECT_EQ(calls[1], GatewayFixture::session_cwd() + "|sessions list --source cli --limit 20");
  EXPECT_NE(log.find("INFO ov_daemon: Created persistent gateway Ostrel session ostrel_session_id=" +
                     std::string(kMySession)),
            "");
}

TEST(PersistentSessionTest, FailuresToFindOrStoreTheNewSession) {
  GatewayFixture f;
  // Discovery output with no id-shaped text gives this error.
  f.ostrel.on("sessions list --source", "echo nothing here");
  auto none = get_or_create_gateway_ostrel_session(f.paths, f.ostrel.program());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "Failed to obtain new Ostrel session ID");

  f.ostrel.on("sessions list --source", "echo 20250102_000000_bbbbbb");
  // The current-session file's folder is missing, so storing fails. The id is still returned, and
  // only a warning holding the I/O error is logged.
  f.paths.current_session = f.temp.path() / "missing-dir" / "current.txt";
  LogCapture log;
  auto unstored = get_or_create_gateway_ostrel_session(f.paths, f.ostrel.program());
  ASSERT_TRUE(unstored) << unstored.error().display();
  EXPECT_EQ(*unstored, kMySession);
  EXPECT_NE(log.find("WARN ov_daemon: Failed to persist gateway session ID error=Io("), "");
}

}  // namespace
}  // namespace ov::gateway

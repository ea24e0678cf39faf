/*
 * Tests strip_echoed_directive_lines and run_gateway_turn_cli_fallback. The fallback answers a
 * cloud gateway turn by running the chat CLI locally and stripping echoed directive text from its
 * output. As the cases show, the session to resume is the turn's own id, else the mapped one, else
 * a newly created one. If creation fails it falls back to the persistent current session, and
 * otherwise resumes none. The reported session is written to the session map, and a newly reported
 * one is linked to the cloud session. The Fallback fixture pairs a fake cloud and registered
 * bridge state with the fake CLI and the session paths.
 */
#include "daemon/gateway/cli_fallback.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "daemon/gateway/gateway_test_support.hpp"
#include "daemon/gateway/sessions.hpp"
#include "support/cloud_fixture.hpp"
#include "support/fake_cloud.hpp"

namespace ov::gateway {
namespace {

using namespace std::chrono_literals;
using ov::test::FakeOstrel;
using test::GatewayFixture;
using test::LogCapture;

constexpr char kD1[] = "System directive: This session is associated with one or more application tags.";
constexpr char kD2[] = "Explicitly save or update your memory with the thread's new requirements";
constexpr char kOld[] = "20250101_000000_aaaaaa";
constexpr char kNew[] = "20250102_000000_bbbbbb";

TEST(StripDirectivesTest, Cases) {
  // Pins both directive texts' lengths, so any change to either constant fails here first.
  ASSERT_EQ(std::string_view(kD1).size(), 79u);
  ASSERT_EQ(std::string_view(kD2).size(), 72u);
  const std::string d1 = kD1;
  const std::string d2 = kD2;
  // Trailing spaces are trimmed but leading ones kept; blank runs collapse to one and edge blanks
  // are dropped; CRLF becomes LF. A directive line, even indented or with trailing text, opens a
  // block ended by a blank line or the context header. The exact context header opens a block of
  // bracketed items, possibly spanning lines up to ']', which is ended by a blank line or a plain
  // line that is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"plain answer", "plain answer"},
      {"keep\n  indented  \nlines", "keep\n  indented\nlines"},
      {"\n\n first\n\n\n\nsecond\n \n", " first\n\nsecond"},
      {"answer\r\nmore\r\n", "answer\nmore"},
      // A directive removes every later line when no blank line or context header ends it.
      {"answer\n" + d1 + " Extra\nstill inside\nand more", "answer"},
      {"answer\n  " + d2 + "\ninside\n\nafter the blank", "answer\nafter the blank"},
      {d1 + "\nAssociated application context:\n- [app one]\n- [app two\n  still two]\nreal answer\nmore",
       "real answer\nmore"},
      {"Associated application context:\n[a]\n\nafter", "after"},
      {"Associated application context:\nplain line ends it\nnext", "plain line ends it\nnext"},
      {"Associated application context:\n- [open\nmiddle\nclose]\nkept", "kept"},
      {d1 + "\n" + d2, ""},
      {"Associated application context: not exactly the header",
       "Associated application context: not exactly the header"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_echoed_directive_lines(in), out) << in;
}

struct Fallback : GatewayFixture {
  ov::test::FakeCloud cloud;
  // Cloud settings, including the outbox path, point at the fake cloud under the temp directory;
  // the credential in the state is the one the fake cloud accepts.
  CloudSyncConfig config = ov::test::fake_cloud_config(cloud, temp.path() / "cloud");
  cloud_link::CloudBridgeState state = ov::test::registered_bridge_state(cloud, std::string("cred-1"));
  cloud_messages::CloudGatewayTurn turn;

  Fallback() {
    cloud.accept_credential("cred-1");
    turn.id = "turn-1";
    turn.session_id = "chat-1";
    turn.content = "hello there";
    turn.model_provider = "ollama";
  }
  std::string sync_path() const { return cloud.device_path("/ostrel/sessions/sync"); }
  // The chat command records its arguments and answers as the session `reported`.
  void chat_answers(const std::string& answer, const std::string& reported) {
    // "$*" joins the arguments with single spaces, so chat_args returns one space-joined line,
    // with printf's trailing newline removed.
    ostrel.on("chat", "printf '%s\\n' \"$*\" > \"$dir/chat-args.txt\"\n" + FakeOstrel::chat_reply(answer, reported));
  }
  std::string chat_args() const {
    std::string text = read(ostrel.dir() / "chat-args.txt");
    if (!text.empty()) text.pop_back();
    return text;
  }
  DResult<std::string> run(GatewayTurnRuntimeSelection selection = {}) {
    return run_gateway_turn_cli_fallback(turn, "device-1", ostrel.program(), selection, 10s,
                                         std::chrono::steady_clock::now(), config, state, paths);
  }
  // Returns "" when the map cannot be loaded or has no entry for the cloud session.
  std::string mapped(const std::string& cloud_id) const {
    auto map = load_gateway_session_map(paths);
    if (!map || !map->sessions.contains(cloud_id)) return "";
    return map->sessions.at(cloud_id).ostrel_session_id;
  }
};

TEST(CliFallbackTest, TheTurnsOwnSessionIsMappedAndResumedAndNothingIsLinked) {
  Fallback f;
  ASSERT_TRUE(update_gateway_session_mapping(f.paths, "chat-1", kNew));
  // The turn's own session, padded with spaces, wins over the existing kNew mapping and is trimmed
  // before it is passed to --resume.
  f.turn.ostrel_session_id = std::string("  ") + kOld + " ";
  // The echoed directive is stripped, leaving "Sure.", which is the five characters in
  // response_chars=5.
  f.chat_answers("Sure.\n" + std::string(kD1), kOld);
  LogCapture log;
  auto answer = f.run({"custom:yelt-ollama", "llama3"});
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(*answer, "Sure.");
  EXPECT_EQ(f.chat_args(), std::string("chat -q hello there --provider custom:yelt-ollama -m llama3 --resume ") + kOld);
  EXPECT_EQ(f.mapped("chat-1"), kOld);
  // The reported session equals the one resumed, so the map is updated but no link is sent.
  EXPECT_EQ(f.cloud.count(f.sync_path()), 0u);
  EXPECT_NE(log.find("INFO ov_daemon: Ostrel completed local gateway turn execution (CLI fallback) device_id=device-1 "
                     "turn_id=turn-1 session_id=chat-1 profile_id= profile_name= model_provider=ollama model_name= "
                     "elapsed_ms="),
            "");
  EXPECT_NE(log.find("response_chars=5"), "");
  EXPECT_NE(log.find("DEBUG ov_daemon: Stripped echoed internal application-memory directive from Ostrel output "
                     "turn_id=turn-1 session_id=chat-1"),
            "");
}

TEST(CliFallbackTest, ANewlyReportedSessionIsMappedAndLinkedInTheCloud) {
  Fallback f;
  f.chat_answers("Answer", kNew);
  auto answer = f.run();
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(*answer, "Answer");
  // The session created for the cloud session was resumed, then replaced by the reported one.
  ASSERT_EQ(f.ostrel.sessions().size(), 1u);
  // The fake CLI created exactly one session for the cloud session, and its id is the one resumed.
  EXPECT_EQ(f.chat_args(), "chat -q hello there --resume " + f.ostrel.sessions()[0].first);
  EXPECT_EQ(f.mapped("chat-1"), kNew);
  const auto links = f.cloud.requests_to(f.sync_path());
  ASSERT_EQ(links.size(), 1u);
  // The link body lists the reported session id under the cloud session id.
  EXPECT_EQ(links[0].body, std::string(R"({"ostrelSessionIds":[")") + kNew + R"("],"sessionId":"chat-1"})");
  EXPECT_EQ(links[0].rejection, "");
}

TEST(CliFallbackTest, ARejectedCredentialIsRenewedOnceForTheLink) {
  Fallback f;
  f.chat_answers("Answer", kNew);
  f.cloud.fail(f.sync_path(), 401);
  auto answer = f.run();
  ASSERT_TRUE(answer) << answer.error().display();
  // A single 401 leads to one credential exchange and one retry, which is accepted, and the state
  // ends up holding a new credential.
  EXPECT_EQ(f.cloud.count(f.sync_path()), 2u);
  EXPECT_EQ(f.cloud.count(f.cloud.exchange_path()), 1u);
  EXPECT_EQ(f.cloud.requests_to(f.sync_path())[1].rejection, "");
  EXPECT_NE(f.state.device_credential, std::optional<std::string>("cred-1"));
}

TEST(CliFallbackTest, AFailedLinkIsDroppedSilentlyAndTheAnswerKept) {
  Fallback f;
  f.chat_answers("Answer", kNew);
  f.cloud.fail(f.sync_path(), 500, 1, "cloud down");
  LogCapture log;
  auto answer = f.run();
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(*answer, "Answer");
  // A 500 is tried once with no retry, logs no warning and queues nothing to the outbox; the
  // answer is still returned.
  EXPECT_EQ(f.cloud.count(f.sync_path()), 1u);
  for (const auto& line : log.lines) EXPECT_EQ(line.find("WARN"), std::string::npos) << line;
  EXPECT_FALSE(std::filesystem::exists(f.config.outbox_path));
}

TEST(CliFallbackTest, AnOptionShapedTurnSessionIsIgnored) {
  Fallback f;
  ASSERT_TRUE(update_gateway_session_mapping(f.paths, "chat-1", kOld));
  // After trimming, the id starts with '-', so it is ignored with a warning and the mapped kOld is
  // resumed instead.
  f.turn.ostrel_session_id = " --model=evil";
  f.chat_answers("Answer", kOld);
  LogCapture log;
  ASSERT_TRUE(f.run());
  EXPECT_EQ(f.chat_args(), std::string("chat -q hello there --resume ") + kOld);
  EXPECT_NE(log.find("WARN ov_daemon: Ignored the turn's Ostrel session id because it begins with '-' "
                     "turn_id=turn-1 session_id=chat-1"),
            "");
}

TEST(CliFallbackTest, UnresolvableSessionsFallBackToThePersistentOneThenToNone) {
  Fallback f;
  // Session creation exits 1, so resolution falls back to the session id stored in the persistent
  // current-session file.
  f.ostrel.on("-z Session init", "echo 'cannot create' >&2; exit 1");
  std::ofstream(f.paths.current_session) << kOld;
  f.chat_answers("Answer", kOld);
  LogCapture log;
  ASSERT_TRUE(f.run());
  EXPECT_EQ(f.chat_args(), std::string("chat -q hello there --resume ") + kOld);
  EXPECT_NE(log.find("WARN ov_daemon: Failed to resolve local Ostrel session mapping; falling back to persistent "
                     "gateway session turn_id=turn-1 session_id=chat-1 detail=Ostrel CLI session creation failed (1): "
                     "cannot create"),
            "");

  std::filesystem::remove(f.paths.current_session);
  // With the persistent file gone and session listing failing, the chat runs with no --resume at
  // all.
  f.ostrel.on("sessions list --source", "exit 9");
  f.chat_answers("Answer", "");
  auto answer = f.run();
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(f.chat_args(), "chat -q hello there");
}

TEST(CliFallbackTest, AFailedRunIsReturnedUnchanged) {
  Fallback f;
  ASSERT_TRUE(update_gateway_session_mapping(f.paths, "chat-1", kOld));
  f.ostrel.on("chat", "echo 'model missing' >&2; exit 3");
  auto answer = f.run();
  ASSERT_FALSE(answer);
  // The CLI's exit error is returned with its text unchanged, and no link is attempted.
  EXPECT_EQ(answer.error().display(), "Ostrel CLI exited with 3: model missing");
  EXPECT_EQ(f.cloud.count(f.sync_path()), 0u);
}

}  // namespace
}  // namespace ov::gateway

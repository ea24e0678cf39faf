/*
 * Tests run_ostrel_chat_turn, which runs the chat CLI with the question and optional provider,
 * model and resume session. It returns the cleaned answer with the session the CLI reports, or an
 * error whose display text is checked exactly. A fake program, scripted per subcommand with shell
 * fragments, records arguments and produces the output and exit status under test. The cases cover
 * argument trimming and refusal, output cleanup, exit and signal outcomes, the 16 MiB output cap,
 * the timeout killing the whole process tree, and programs that cannot be spawned.
 */
#include "daemon/gateway/cli_chat_turn.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

#include "daemon/gateway/gateway_test_support.hpp"
#include "support/process_watch.hpp"

namespace ov::gateway {
namespace {

using namespace std::chrono_literals;
using ov::test::FakeOstrel;
using test::GatewayFixture;
using test::LogCapture;

constexpr std::string_view kSession = "20260101_120000_abc123";

// Lines that each argument was written on by the fake's rule.
std::vector<std::string> recorded_argv(const GatewayFixture& f) {
  // One entry per line of argv.txt; the fragments print each argument on its own line.
  std::vector<std::string> out;
  std::ifstream in(f.ostrel.dir() / "argv.txt");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

using ov::test::process_ended;

TEST(CliChatTurnTest, ArgumentsAreTrimmedOrKeptAsTheProgramNeedsThem) {
  GatewayFixture f;
  f.ostrel.on("chat", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$dir/argv.txt\"\n" +
                          FakeOstrel::chat_reply("hi", kSession));
  // Provider and model are trimmed, including the tab and the trailing no-break space, while the
  // question and the resume session are passed exactly as given.
  const std::string spaced_session = "  " + std::string(kSession) + " ";
  auto r = run_ostrel_chat_turn(f.ostrel.program(), "  what is  up? ", spaced_session,
                                std::string("\tcustom:yelt-ollama "), std::string(" llama3\u00A0"), 5s);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(recorded_argv(f), (std::vector<std::string>{"chat", "-q", "  what is  up? ", "--provider",
                                                        "custom:yelt-ollama", "-m", "llama3", "--resume",
                                                        spaced_session}));
  ASSERT_EQ(f.ostrel.calls().size(), 1u);
  // Each recorded call begins with the working directory before '|', which must be the fixture's
  // chat directory.
  EXPECT_EQ(f.ostrel.calls()[0].substr(0, f.ostrel.calls()[0].find('|')), GatewayFixture::chat_cwd());
}

TEST(CliChatTurnTest, BlankOptionalArgumentsAreLeftOut) {
  GatewayFixture f;
  f.ostrel.on("chat", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$dir/argv.txt\"\necho answer");
  LogCapture log;
  // A whitespace-only session and a blank provider drop their flags entirely, leaving only chat
  // -q; the log escapes the tab in the session as \t and reports session_flag=none.
  auto r = run_ostrel_chat_turn(f.ostrel.program(), "q", " \t", std::string("   "), std::nullopt, 5s);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(recorded_argv(f), (std::vector<std::string>{"chat", "-q", "q"}));
  EXPECT_NE(log.find("DEBUG ov_daemon: Invoking Ostrel CLI chat turn session_id= \\t session_flag=none"), "");
  EXPECT_NE(log.find("DEBUG ov_daemon: Ostrel CLI chat turn completed session_id= \\t session_flag=none "
                     "active_session_id="),
            "");
}

TEST(CliChatTurnTest, OptionShapedValuesAreRefusedBeforeAnythingRuns) {
  struct Case {
    std::string session;
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::string error;
  };
  // Each value is trimmed and then refused if it starts with '-', for example "  --config=/tmp/x"
  // is reported as "--config=/tmp/x". The question may start with "-q" because it is always passed
  // as the value after -q. An empty calls list proves the program never started.
  const Case cases[] = {
      {"", std::string("  --config=/tmp/x"), std::nullopt,
       "Ostrel CLI argument for --provider begins with '-' and was refused: --config=/tmp/x"},
      {"", std::nullopt, std::string(" -h "), "Ostrel CLI argument for -m begins with '-' and was refused: -h"},
      {"--yolo", std::nullopt, std::nullopt,
       "Ostrel CLI argument for --resume begins with '-' and was refused: --yolo"},
  };
  for (const auto& c : cases) {
    GatewayFixture f;
    auto r = run_ostrel_chat_turn(f.ostrel.program(), "-q is fine in content", c.session, c.provider, c.model, 5s);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_TRUE(f.ostrel.calls().empty()) << c.error;
  }
}

TEST(CliChatTurnTest, OutputAndExitOutcomes) {
  struct Case {
    std::string name;
    std::string fragment;
    bool with_session;
    std::string answer_or_error;
    std::optional<std::string> active_session = std::nullopt;
  };
  const std::string id = std::string(kSession);
  // Answer lines are trimmed, blank runs dropped, carriage returns removed, and bookkeeping lines
  // (session_id:, Runtime CWD:, welcome, status, rule and goodbye lines) removed. A rule is
  // removed only if it is made wholly of rule characters. The first Session: line with a value
  // gives the active session. The outcome "no-session" and a refused --resume are errors only when
  // a session was passed. A signal death is reported as exit -1.
  const Case cases[] = {
      {"banner, answer and session line", FakeOstrel::chat_reply("Line one\n   indented two  \n\n\nLine three", id),
       false, "Line one\nindented two\nLine three", id},
      {"carriage returns and bookkeeping lines",
       FakeOstrel::prints("session_id: x\r\nRuntime CWD: /\r\nWelcome to Ostrel Agent\r\n\u2726 thinking\r\n"
                          "answer\r\n\u2500\u2500\r\nGoodbye!\r\n"),
       false, "answer"},
      {"a rule of other characters stays", FakeOstrel::prints("\u2500-\u2500\n"), false, "\u2500-\u2500"},
      {"first non-empty Session line wins",
       FakeOstrel::prints("Session:   \nreply\nSession: 20260202_101010_ffffff\nSession: later\n"), false, "reply",
       "20260202_101010_ffffff"},
      {"only a banner", FakeOstrel::chat_reply("", id), true, "Ostrel chat turn produced no output.", id},
      {"no-session with a session", "echo no-session", true, "Ostrel CLI did not honor the provided session flag"},
      {"no-session without a session", "echo no-session", false, "no-session"},
      {"invalid UTF-8 is replaced", "printf 'caf\\xe9 ok\\n'", false, "caf\uFFFD ok"},
      {"rejected session flag", "echo '  error: Unknown Option --resume  ' >&2; exit 2", true,
       "Ostrel CLI rejected session flag candidate: error: Unknown Option --resume"},
      {"same refusal without a session", "echo 'error: unexpected argument --resume' >&2; exit 2", false,
       "Ostrel CLI exited with 2: error: unexpected argument --resume"},
      {"other failure with a session", "echo 'provider down' >&2; exit 3", true,
       "Ostrel CLI exited with 3: provider down"},
      {"ended by a signal", "echo ' dying ' >&2; kill -TERM $$", false, "Ostrel CLI exited with -1: dying"},
      {"large standard error on success", "head -c 102400 /dev/zero | tr '\\0' e >&2; echo fine", false, "fine"},
      {"output past 16 MiB", "head -c 16777217 /dev/zero | tr '\\0' a; echo; sleep 30", false,
       "Ostrel CLI output exceeded 16 MiB."},
  };
  for (const auto& c : cases) {
    GatewayFixture f;
    f.ostrel.on("chat", c.fragment);
    auto r = run_ostrel_chat_turn(f.ostrel.program(), "hello", c.with_session ? id : "", std::nullopt,
                                  std::nullopt, 20s);
    if (r) {
      EXPECT_EQ(r->first, c.answer_or_error) << c.name;
      EXPECT_EQ(r->second, c.active_session) << c.name;
    } else {
      EXPECT_EQ(r.error().display(), c.answer_or_error) << c.name;
    }
  }
}

TEST(CliChatTurnTest, TimeOutKillsTheProgramAndWhatItStarted) {
  GatewayFixture f;
  // The shell records its own pid and the pid of a backgrounded sleep, prints partial output, then
  // waits on the child.
  f.ostrel.on("chat", "echo $$ > \"$dir/main.pid\"; sleep 30 & echo $! > \"$dir/child.pid\"; echo partial; wait");
  const auto started = std::chrono::steady_clock::now();
  // Long enough for a loaded machine to start the script and its child.
  auto r = run_ostrel_chat_turn(f.ostrel.program(), "hello", "", std::nullopt, std::nullopt, 3s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Ostrel chat turn timed out.");
  // Well under the 30 s sleep, so the call did not wait for the child to finish.
  EXPECT_LT(took, 25s);
  for (const char* name : {"main.pid", "child.pid"}) {
    const pid_t pid = std::stoi(f.read(f.ostrel.dir() / name));
    // The backgrounded sleep must be gone as well, so killing only the main shell would fail here;
    // the partial output is discarded in favour of the timeout error.
    EXPECT_TRUE(process_ended(pid)) << name;
  }
}

TEST(CliChatTurnTest, ProgramsThatCannotStart) {
  GatewayFixture f;
  const auto missing = f.temp.path() / "no-such-ostrel";
  auto r = run_ostrel_chat_turn(missing, "hello", "", std::nullopt, std::nullopt, 5s);
  ASSERT_FALSE(r);
  // A missing path gives the not-found message, not a spawn error.
  EXPECT_EQ(r.error().display(), "Ostrel CLI executable not found at '" + missing.string() + "'.");

  // Without any execute bit even root cannot run it.
  const auto plain = f.temp.path() / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\necho hi\n";
  ::chmod(plain.c_str(), 0644);
  r = run_ostrel_chat_turn(plain, "hello", "", std::nullopt, std::nullopt, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Failed to spawn Ostrel CLI at '" + plain.string() + "': Permission denied (os error 13)");
}

}  // namespace
}  // namespace ov::gateway

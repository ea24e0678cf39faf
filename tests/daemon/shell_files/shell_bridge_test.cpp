// The shell bridge through its ticks, with the real `script` and bash, against the loopback
// fake cloud; every state file in a temp directory. The shells are bash reading no start-up
// file and saving no history (support/quiet_shell.hpp).
#include "daemon/shell_files/shell_bridge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>
#include <unistd.h>

#include "common/log.hpp"
#include "daemon/cloud_link/bridge_state.hpp"
#include "support/cloud_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/proc_files.hpp"
#include "support/quiet_shell.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace ov::shell_files {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One post of the bridge about a session, in arrival order.
struct Post {
  std::string what;  // "chunks" or "state"
  json body;
};

bool ended(pid_t pid) { return ov::test::process_gone_or_zombie(pid); }

class ShellBridgeTest : public ::testing::Test {
 protected:
  ov::test::TempDir dir;
  ov::test::FakeCloud cloud;
  RuntimeDaemonConfig config;
  ShellSessionMap sessions;
  std::string quiet_shell = ov::test::write_quiet_bash(dir.path());
  std::mutex log_mutex;
  std::vector<std::string> log_lines;
  int command_count = 0;

  void SetUp() override {
    ov::test::write_completed_bootstrap_state(dir.path() / "bootstrap-state.json");
    config.state_path = (dir.path() / "bootstrap-state.json").string();
    config.cloud = ov::test::fake_cloud_config(cloud, dir.path());
    cloud.accept_credential("cred-1");
    save_state(ov::test::registered_bridge_state(cloud, "cred-1"));
    log::set_writer([this](std::string_view line) {
      std::lock_guard lock(log_mutex);
      log_lines.emplace_back(line);
    });
  }
  void TearDown() override {
    shutdown_all_browser_shell_sessions(sessions);
    log::set_writer({});
  }

  void save_state(const cloud_link::CloudBridgeState& state) {
    ASSERT_TRUE(cloud_link::save_cloud_bridge_state(config.cloud->bridge_state_path, state));
  }

  std::string claim_target() const { return cloud.device_path("/shell-sessions/claim-next"); }

  // Queues one command for the next claim.
  void queue(const std::string& kind, const std::string& session, json extra = json::object()) {
    json body = {{"sessionId", session},
                 {"commandId", "cmd-" + std::to_string(++command_count)},
                 {"kind", kind},
                 {"shell", quiet_shell}};
    body.update(extra);
    cloud.queue_reply(claim_target(), ov::test::FakeReply{.status = 200, .body = body.dump()});
  }

  DResult<void> tick() { return tick_cloud_shell_bridge(config, sessions); }

  // Ticks (as the bridge loop does, a little faster) until `done`.
  bool tick_until(const std::function<bool()>& done, std::chrono::milliseconds limit = ov::test::kGenerousWait) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto r = tick();
      EXPECT_TRUE(r) << r.error().display();
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The posts about `session` ("chunks" and "state"), in arrival order.
  std::vector<Post> posts(const std::string& session_path_part) const {
    const std::string prefix = cloud.device_path("/shell-sessions/" + session_path_part + "/");
    std::vector<Post> out;
    for (const auto& r : cloud.requests()) {
      if (!r.target.starts_with(prefix)) continue;
      EXPECT_EQ(r.rejection, "") << r.target;
      out.push_back(Post{r.target.substr(prefix.size()), json::parse(r.body)});
    }
    return out;
  }
  std::vector<json> states(const std::string& session) const {
    std::vector<json> out;
    for (auto& p : posts(session)) {
      if (p.what == "state") out.push_back(p.body);
    }
    return out;
  }
  // The session's output on `stream`, without the terminal's control sequences (bash under
  // `script` brackets each command line with them) and carriage returns.
  std::string transcript(const std::string& session, const std::string& stream = "stdout") const {
    std::string out;
    for (auto& p : posts(session)) {
      if (p.what == "chunks" && p.body["stream"] == stream) out += p.body["content"].get<std::string>();
    }
    static const std::regex control("\x1b\\[[0-9;?]*[A-Za-z]");
    out = std::regex_replace(out, control, "");
    std::erase(out, '\r');
    return out;
  }
  bool state_posted(const std::string& session, const json& expected) const {
    for (const auto& s : states(session)) {
      if (s == expected) return true;
    }
    return false;
  }
  bool logged(const std::string& text) {
    std::lock_guard lock(log_mutex);
    for (const auto& line : log_lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  pid_t pid_of(const std::string& session) const { return sessions.at(session).child.pid(); }

  // Everything posted about `session` and everything logged, for a failure message.
  std::string what_happened(const std::string& session) {
    std::string out;
    if (auto it = sessions.find(session); it != sessions.end()) {
      const pid_t pid = it->second.child.pid();
      std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline"), stat("/proc/" + std::to_string(pid) + "/stat");
      std::string command((std::istreambuf_iterator<char>(cmdline)), {}), status;
      std::replace(command.begin(), command.end(), '\0', ' ');
      std::getline(stat, status);
      out += "child " + std::to_string(pid) + ": " + command + "| " + status + "\n";
    }
    out += "posts:";
    for (const auto& p : posts(session)) out += "\n  " + p.what + " " + p.body.dump();
    out += "\nlog:";
    std::lock_guard lock(log_mutex);
    for (const auto& line : log_lines) out += "\n  " + line;
    return out;
  }
};

json state(const std::string& s, const std::string& summary) { return {{"state", s}, {"summary", summary}}; }

TEST_F(ShellBridgeTest, AScriptSessionRunsInputAndResizeAndReportsItsExitAfterItsOutput) {
  queue("start", "s1");
  ASSERT_TRUE(tick());
  ASSERT_EQ(sessions.count("s1"), 1u);
  // Reported in the tick that started it, before any output of it.
  auto first = posts("s1");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].what, "state");
  EXPECT_EQ(first[0].body.dump(), R"({"state":"active","summary":"Browser shell session connected."})");

  ASSERT_TRUE(tick_until([&] { return transcript("s1").find("stty cols 120 rows 40") != std::string::npos; }))
      << transcript("s1");
  queue("input", "s1", {{"data", "echo $((2+3))\n"}});
  ASSERT_TRUE(tick_until([&] { return transcript("s1").find("\n5\n") != std::string::npos; })) << transcript("s1");

  queue("resize", "s1", {{"columns", 500}, {"rows", 5}});
  ASSERT_TRUE(tick());
  queue("input", "s1", {{"data", "stty size\n"}});
  ASSERT_TRUE(tick_until([&] { return transcript("s1").find("\n20 240\n") != std::string::npos; }))
      << transcript("s1");

  const pid_t script = pid_of("s1");
  queue("input", "s1", {{"data", "exit\n"}});
  ASSERT_TRUE(tick_until([&] { return sessions.empty(); }));
  EXPECT_TRUE(ended(script));
  auto all = posts("s1");
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().what, "state");
  EXPECT_EQ(all.back().body, state("closed", "Browser shell session exited."));
  EXPECT_NE(transcript("s1").find("exit"), std::string::npos);
  for (const auto& p : all) {
    if (p.what == "chunks") {
      EXPECT_FALSE(p.body["content"].get<std::string>().empty());
    }
  }
}

TEST_F(ShellBridgeTest, AShellThatExitsWithLotsOfOutputLosesNoneOfIt) {
  queue("start", "s1");
  ASSERT_TRUE(tick());
  queue("input", "s1", {{"data", "for i in $(seq 1 20000); do echo line-$i; done; exit\n"}});
  ASSERT_TRUE(tick_until([&] { return sessions.empty(); }, 60s));
  const std::string out = transcript("s1");
  for (const char* line : {"\nline-1\n", "\nline-10000\n", "\nline-20000\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  auto all = posts("s1");
  EXPECT_EQ(all.back().body, state("closed", "Browser shell session exited."));
}

TEST_F(ShellBridgeTest, AKilledScriptIsReportedWithItsSignal) {
  queue("start", "s1");
  ASSERT_TRUE(tick());
  ASSERT_EQ(::kill(pid_of("s1"), SIGKILL), 0);
  ASSERT_TRUE(tick_until([&] { return sessions.empty(); }));
  EXPECT_EQ(states("s1").back(), state("failed", "Browser shell session exited with status signal: 9 (SIGKILL)."));
}

TEST_F(ShellBridgeTest, WithoutScriptTheShellRunsOnPlainPipesWithItsErrorStream) {
  ov::test::TempDir empty_bin;
  ov::test::ScopedEnv path("PATH", empty_bin.path().string());
  queue("start", "s1", {{"shell", " " + quiet_shell + " "}});
  ASSERT_TRUE(tick());
  ASSERT_TRUE(state_posted("s1", state("active", "Browser shell session connected.")));
  queue("input", "s1", {{"data", "echo fallback-$((1+1)); echo oops >&2\n"}});
  ASSERT_TRUE(tick_until([&] {
    return transcript("s1").find("fallback-2\n") != std::string::npos &&
           transcript("s1", "stderr").find("oops\n") != std::string::npos;
  })) << transcript("s1");
  // No terminal: the window-size line reaches a plain `stty`, which complains on stderr.
  EXPECT_NE(transcript("s1", "stderr").find("stty"), std::string::npos);
  queue("input", "s1", {{"data", "exit 3\n"}});
  ASSERT_TRUE(tick_until([&] { return sessions.empty(); }));
  EXPECT_EQ(states("s1").back(), state("failed", "Browser shell session exited with status exit status: 3."));
}

TEST_F(ShellBridgeTest, OtherKindsAreUnsupportedAndLeaveTheLiveSessionAlone) {
  queue("start", "s1");
  ASSERT_TRUE(tick());
  const pid_t script = pid_of("s1");
  for (const std::string kind : {"Start", " start", "close ", "kill"}) {
    queue(kind, "s1");
    ASSERT_TRUE(tick());
    EXPECT_EQ(states("s1").back(), state("failed", "Unsupported browser shell command '" + kind + "'."));
    EXPECT_TRUE(logged("received unsupported yelt Cloud browser shell command device_id=device-1 session_id=s1 "
                       "command_id=cmd-" + std::to_string(command_count) + " command_kind=" + kind));
    ASSERT_EQ(sessions.count("s1"), 1u);
    EXPECT_EQ(pid_of("s1"), script);
  }
}

TEST_F(ShellBridgeTest, CommandsForAnUnknownSessionMakeNone) {
  const std::vector<std::pair<std::string, json>> cases = {
      {"input", {{"data", "ls\n"}}},
      {"resize", {{"columns", 80}, {"rows", 24}}},
      {"close", json::object()},
  };
  for (const auto& [kind, extra] : cases) {
    queue(kind, "ghost", extra);
    ASSERT_TRUE(tick());
    EXPECT_TRUE(sessions.empty()) << kind;
    EXPECT_EQ(states("ghost").back(), kind == "close"
                                          ? state("closed", "Browser shell session closed by yelt Cloud.")
                                          : state("failed", "Browser shell session is not active on the device."))
        << kind;
  }
  EXPECT_TRUE(logged("claimed yelt Cloud browser shell command device_id=device-1 session_id=ghost command_id=cmd-1 "
                     "kind=input"));
}

TEST_F(ShellBridgeTest, CloseEndsTheShellAndEmptyInputWritesNothing) {
  queue("start", "s1");
  ASSERT_TRUE(tick());
  queue("input", "s1", {{"data", ""}});
  ASSERT_TRUE(tick());
  queue("input", "s1");
  ASSERT_TRUE(tick());
  ASSERT_EQ(states("s1").size(), 1u);  // only "active"
  const pid_t script = pid_of("s1");
  queue("close", "s1");
  ASSERT_TRUE(tick());
  EXPECT_TRUE(sessions.empty());
  EXPECT_TRUE(ended(script));
  EXPECT_EQ(states("s1").back(), state("closed", "Browser shell session closed by yelt Cloud."));
}

TEST_F(ShellBridgeTest, ASecondStartReplacesAndReapsTheFirstShellWithoutReportingIt) {
  queue("start", "s1");
  ASSERT_TRUE(tick());
  const pid_t first = pid_of("s1");
  queue("start", "s1", {{"columns", 80}});
  ASSERT_TRUE(tick());
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_NE(pid_of("s1"), first);
  EXPECT_EQ(::kill(first, 0), -1);  // reaped, not a zombie left behind
  EXPECT_EQ(errno, ESRCH);
  const auto reported = states("s1");
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[1], state("active", "Browser shell session connected."));
}

TEST_F(ShellBridgeTest, AShellThatCannotStartIsReportedWithBothReasons) {
  ov::test::TempDir empty_bin;
  ov::test::ScopedEnv path("PATH", empty_bin.path().string());
  queue("start", "s1", {{"shell", "/nonexistent/ov-shell"}});
  ASSERT_TRUE(tick());
  EXPECT_TRUE(sessions.empty());
  const std::string reason =
      "failed to start browser shell via script (No such file or directory (os error 2)) or direct shell (No such "
      "file or directory (os error 2))";
  EXPECT_EQ(states("s1").back(), state("failed", reason));
  EXPECT_TRUE(logged("browser shell command failed locally error=Message(\"" + reason +
                     "\") device_id=device-1 session_id=s1 command_id=cmd-1"));
}

// The one test about the default shell. A stand-in `script` records what it is asked to run,
// so the default bash never starts here (it would read the start-up files of whoever runs
// the test).
TEST_F(ShellBridgeTest, ABlankShellRunsBashUnderScriptAndANamedOneWithoutItsBlanks) {
  ov::test::TempDir bin;
  const auto args = bin.path() / "script.args";
  std::ofstream(bin.path() / "script") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args.string()
                                       << ".tmp'\nmv '" << args.string() << ".tmp' '" << args.string()
                                       << "'\nexec /bin/sleep 60\n";
  std::filesystem::permissions(bin.path() / "script", std::filesystem::perms(0755));
  ov::test::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/bin/bash"}, {" \t ", "/bin/bash"}, {"  /bin/sh\t", "/bin/sh"}};
  for (const auto& [named, runs] : cases) {
    std::filesystem::remove(args);
    queue("start", "s1", {{"shell", named}});
    ASSERT_TRUE(tick());
    ASSERT_TRUE(ov::test::eventually([&] { return std::filesystem::exists(args); })) << what_happened("s1");
    std::ifstream in(args);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "-q\n-f\n-c\n" + runs + "\n/dev/null\n")
        << "'" << named << "'";
    queue("close", "s1");
    ASSERT_TRUE(tick());
  }
}

TEST_F(ShellBridgeTest, AFailedInputWriteEndsTheSessionAndReportsTheError) {
  ov::test::TempDir bin;
  const auto shell = bin.path() / "closes-its-input";
  // It takes the start's window-size line before it closes its input: a shell that closes it
  // sooner fails the start itself, which is not what this test is about.
  std::ofstream(shell) << "#!/bin/sh\nwhile read -r line; do case $line in stty*) break ;; esac; done\n"
                          "exec 0<&-\necho ready\nexec /bin/sleep 60\n";
  ::chmod(shell.c_str(), 0755);
  ov::test::ScopedEnv path("PATH", bin.path().string());  // no `script` there
  queue("start", "s1", {{"shell", shell.string()}});
  ASSERT_TRUE(tick());
  ASSERT_TRUE(tick_until([&] { return transcript("s1").find("ready") != std::string::npos; })) << what_happened("s1");
  ASSERT_EQ(sessions.count("s1"), 1u) << what_happened("s1");
  const pid_t pid = pid_of("s1");
  queue("input", "s1", {{"data", "hello"}});
  ASSERT_TRUE(tick());
  EXPECT_TRUE(sessions.empty());
  EXPECT_TRUE(ended(pid));
  EXPECT_EQ(states("s1").back(), state("failed", "I/O error: Broken pipe (os error 32)"));
}

TEST_F(ShellBridgeTest, WithoutADeviceIdShellsEndWithoutAnyRequest) {
  queue("start", "s1");
  queue("start", "s2");
  ASSERT_TRUE(tick());
  ASSERT_TRUE(tick());
  const pid_t a = pid_of("s1"), b = pid_of("s2");
  cloud.clear_log();
  auto state = ov::test::registered_bridge_state(cloud, "cred-1");
  state.device_id = "  ";
  save_state(state);
  ASSERT_TRUE(tick());
  EXPECT_TRUE(sessions.empty());
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_TRUE(ended(a));
  EXPECT_TRUE(ended(b));
}

TEST_F(ShellBridgeTest, AnUnreadableBridgeStateKeepsTheShellsRunning) {
  queue("start", "s1");
  ASSERT_TRUE(tick());
  std::ofstream(config.cloud->bridge_state_path, std::ios::trunc) << "{not json";
  run_logged_shell_bridge_tick([&] { return tick(); });
  EXPECT_TRUE(logged("WARN ov_daemon: failed to process yelt Cloud browser shell bridge error=Json("));
  ASSERT_EQ(sessions.count("s1"), 1u);
  EXPECT_EQ(sessions.at("s1").child.try_exit_status().value(), std::nullopt);
}

TEST_F(ShellBridgeTest, AnythingATickThrowsIsLoggedAsItsWarning) {
  run_logged_shell_bridge_tick([]() -> DResult<void> { throw std::runtime_error("boom"); });
  EXPECT_TRUE(logged("WARN ov_daemon: failed to process yelt Cloud browser shell bridge error=Message(\"boom\")"));
}

TEST_F(ShellBridgeTest, AClaimThatDoesNotDecodeRunsNothing) {
  cloud.queue_reply(claim_target(), ov::test::FakeReply{.status = 200, .body = R"({"sessionId":"s1","kind":"start"})"});
  auto r = tick();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display().rfind("failed to decode cloud response from " + cloud.base_url() + claim_target() +
                                          ": ",
                                      0),
            0u)
      << r.error().display();
  EXPECT_TRUE(sessions.empty());
  EXPECT_EQ(cloud.requests().size(), 1u);
}

TEST_F(ShellBridgeTest, IdsArePercentEncodedIntoThePaths) {
  auto bridge_state = ov::test::registered_bridge_state(cloud, "cred-1");
  bridge_state.device_id = "dev/1";
  save_state(bridge_state);
  cloud.queue_reply("/api/v1/devices/dev%2F1/shell-sessions/claim-next",
                    ov::test::FakeReply{.status = 200,
                                    .body = R"({"sessionId":"a/b c","commandId":"c","kind":"close","shell":""})"});
  ASSERT_TRUE(tick());
  auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/v1/devices/dev%2F1/shell-sessions/claim-next");
  EXPECT_EQ(requests[1].target, "/api/v1/devices/dev%2F1/shell-sessions/a%2Fb%20c/state");
  EXPECT_EQ(requests[1].rejection, "");
}

TEST_F(ShellBridgeTest, AFailedChunkPostDropsThatChunkOnly) {
  queue("start", "s1");
  ASSERT_TRUE(tick());
  ASSERT_TRUE(tick_until([&] { return transcript("s1").find("stty cols") != std::string::npos; }));
  const std::string chunks = cloud.device_path("/shell-sessions/s1/chunks");
  const std::size_t before = cloud.count(chunks);
  cloud.fail(chunks, 500);
  queue("input", "s1", {{"data", "echo one\n"}});
  ASSERT_TRUE(tick_until([&] { return cloud.count(chunks) > before; }));
  EXPECT_TRUE(logged("WARN ov_daemon: failed to stream browser shell output to yelt Cloud error=Message(\"cloud "
                     "request to " + cloud.base_url() + chunks + " returned HTTP 500: \") device_id=device-1 "
                     "session_id=s1"));
  queue("input", "s1", {{"data", "echo after-$((1+2))\n"}});
  ASSERT_TRUE(tick_until([&] { return transcript("s1").find("\nafter-3\n") != std::string::npos; }));
  EXPECT_EQ(sessions.count("s1"), 1u);
  EXPECT_FALSE(std::filesystem::exists(config.cloud->outbox_path));  // never queued for retry
}

// PIDs of processes whose command line holds `marker`.
std::vector<pid_t> processes_with(const std::string& marker) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string content = ov::test::read_proc_file("/proc/" + name + "/cmdline");
    if (content.find(marker) != std::string::npos && content.rfind("yes", 0) == 0) out.push_back(std::stoi(name));
  }
  ::closedir(proc);
  return out;
}

TEST_F(ShellBridgeTest, UnderEndlessOutputEveryTickReturnsAndACloseStillGetsThrough) {
  queue("start", "s1");
  ASSERT_TRUE(tick());
  const std::string marker = "ov-endless-" + std::to_string(::getpid());
  queue("input", "s1", {{"data", "yes " + marker + "\n"}});
  ASSERT_TRUE(tick());
  ASSERT_TRUE(ov::test::eventually([&] { return !processes_with(marker).empty(); }));
  const auto yes = processes_with(marker);
  // Tick until plenty has gone out (every tick returning meanwhile); how soon depends on the
  // machine alone.
  ASSERT_TRUE(tick_until([&] { return transcript("s1").size() > 100'000u; })) << transcript("s1").size();
  queue("close", "s1");
  ASSERT_TRUE(tick());  // the flush ends within its bound, then the close is claimed
  EXPECT_TRUE(sessions.empty());
  EXPECT_EQ(states("s1").back(), state("closed", "Browser shell session closed by yelt Cloud."));
  for (pid_t pid : yes) EXPECT_TRUE(ov::test::eventually([&] { return ended(pid); })) << pid;
}

TEST_F(ShellBridgeTest, TheShellSeesItsOwnEnvironmentOnly) {
  ov::test::ScopedEnv key("YELT_CLOUD_API_PROTOTYPE_ACCESS_KEY", "fake-secret-key");
  ov::test::ScopedEnv other("OV_SHELL_BRIDGE_TEST_ONLY", "1");
  queue("start", "s1");
  ASSERT_TRUE(tick());
  queue("input", "s1", {{"data", "env; echo env-done-$((40+2))\n"}});
  ASSERT_TRUE(tick_until([&] { return transcript("s1").find("\nenv-done-42") != std::string::npos; }));
  const std::string out = transcript("s1");
  EXPECT_NE(out.find("\nPATH="), std::string::npos) << out;
  EXPECT_NE(out.find("\nHOME="), std::string::npos) << out;
  for (const char* absent : {"YELT_CLOUD_API_PROTOTYPE_ACCESS_KEY", "fake-secret-key", "OV_SHELL_BRIDGE_TEST_ONLY"}) {
    EXPECT_EQ(out.find(absent), std::string::npos) << absent;
  }
}

}  // namespace
}  // namespace ov::shell_files

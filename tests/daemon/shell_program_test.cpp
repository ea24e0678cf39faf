// The built program in loop mode serving one browser shell session from the loopback fake
// cloud: start, input, close; the shell is bash reading no start-up file and saving no
// history.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>

#include "daemon/cloud_link/bridge_state.hpp"
#include "support/child_process.hpp"
#include "support/cloud_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_systemctl.hpp"
#include "support/quiet_shell.hpp"
#include "support/temp_dir.hpp"

namespace ov {
namespace {

using nlohmann::json;

TEST(ShellProgramTest, TheLoopServesABrowserShellFromStartToClose) {
  ov::test::TempDir dir;
  ov::test::FakeCloud cloud;
  ov::test::FakeSystemctl systemctl{dir.path()};
  const auto path = [&](const char* name) { return (dir.path() / name).string(); };
  ov::test::write_completed_bootstrap_state(path("bootstrap-state.json"));
  // A registered device without a credential yet: the bridge exchanges its claim token.
  ASSERT_TRUE(cloud_link::save_cloud_bridge_state(path("runtime/cloud-bridge-state.json"),
                                                  ov::test::registered_bridge_state(cloud, std::nullopt)));

  const std::string claim = cloud.device_path("/shell-sessions/claim-next");
  const std::string shell = ov::test::write_quiet_bash(dir.path());
  auto command = [&](const std::string& kind, json extra = json::object()) {
    json body = {{"sessionId", "web-1"}, {"commandId", "c-" + kind}, {"kind", kind}, {"shell", shell}};
    body.update(extra);
    cloud.queue_reply(claim, ov::test::FakeReply{.status = 200, .body = body.dump()});
  };
  command("start");
  command("input", {{"data", "echo $((6*7))\n"}});

  ov::test::ChildProcess daemon(
      {OV_DAEMON_BINARY, "--cloud-api-base-url", cloud.base_url(), "--cloud-prototype-access-key", "test-access-key",
       "--cloud-state-path", path("runtime/cloud-bridge-state.json"), "--cloud-outbox-path",
       path("runtime/cloud-outbox.json"), "--state-path", path("bootstrap-state.json"), "--setup-root", path("setup"),
       "--history-path", path("runtime/health-history.json"), "--update-status-path",
       path("runtime/update-status.json"), "--systemctl-bin", systemctl.program()},
      {"PATH=" + std::string(std::getenv("PATH")), "OV_DAEMON_LOG=info", "HOME=" + dir.path().string()});

  const std::string session = cloud.device_path("/shell-sessions/web-1/");
  auto output = [&] {
    std::string out;
    for (const auto& r : cloud.requests_to(session + "chunks")) out += json::parse(r.body)["content"].get<std::string>();
    return out;
  };
  auto states = [&] {
    std::vector<std::string> out;
    for (const auto& r : cloud.requests_to(session + "state")) out.push_back(r.body);
    return out;
  };
  ASSERT_TRUE(ov::test::eventually([&] { return output().find("\n42\r\n") != std::string::npos; })) << output();
  command("close");
  ASSERT_TRUE(ov::test::eventually([&] { return states().size() == 2; }));
  EXPECT_EQ(states(), (std::vector<std::string>{
                          R"({"state":"active","summary":"Browser shell session connected."})",
                          R"({"state":"closed","summary":"Browser shell session closed by yelt Cloud."})"}));
  for (const auto& r : cloud.requests()) EXPECT_EQ(r.rejection, "") << r.target;

  const auto result = daemon.kill(SIGTERM);
  EXPECT_NE(result.out.find("claimed yelt Cloud browser shell command device_id=device-1 session_id=web-1 "
                            "command_id=c-input kind=input"),
            std::string::npos)
      << result.out;
}

}  // namespace
}  // namespace ov

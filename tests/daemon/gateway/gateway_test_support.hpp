// Shared set-up of the gateway tests: a temp directory with the fake agent runtime program,
// the gateway's paths inside it, and a log capture.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "daemon/agent_config/provider_runtime.hpp"
#include "daemon/gateway/gateway_paths.hpp"
#include "support/fake_ostrel.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace ov::gateway::test {

// The gateway's tests look at its debug lines too.
struct LogCapture : ov::test::LogCapture {
  explicit LogCapture(std::string_view filter = "debug") : ov::test::LogCapture(filter) {}
};

// A temp directory holding the fake program, the chat working directory and the gateway's
// files, with the agent home under "home".
struct GatewayFixture {
  ov::test::TempDir temp;
  ov::test::FakeOstrel ostrel{temp.path()};
  std::filesystem::path workdir = temp.path() / "chat-workdir";
  GatewayPaths paths;

  GatewayFixture() {
    std::filesystem::create_directories(workdir);
    ::setenv("YELT_OSTREL_CHAT_WORKDIR", workdir.c_str(), 1);
    paths.session_map = temp.path() / "runtime" / "gateway-session-map.json";
    paths.current_session = temp.path() / "runtime" / "gateway-current-session.txt";
    std::filesystem::create_directories(temp.path() / "runtime");
    paths.agent_home = temp.path() / "home";
  }
  ~GatewayFixture() { ::unsetenv("YELT_OSTREL_CHAT_WORKDIR"); }

  // Where the program's chat runs and its session commands run, as the daemon decides.
  static std::string chat_cwd() {
    auto dir = agent_config::resolve_ostrel_chat_workdir();
    return dir ? dir->string() : std::filesystem::current_path().string();
  }
  static std::string session_cwd() {
    auto dir = agent_config::resolve_ostrel_chat_workdir();
    return dir ? dir->string() : std::string("/");
  }

  std::filesystem::path session_folder(const std::string& id) const {
    return temp.path() / "home" / ".yelt_me_data" / "Sessions" / id;
  }
  std::string read(const std::filesystem::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

}  // namespace ov::gateway::test

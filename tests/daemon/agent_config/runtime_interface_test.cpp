/*
 * Checks the session id form accepted by is_ostrel_session_id, and the exact argument lists and
 * HTTP paths built for runtime commands and runs. The id cases fix the shape: eight digits, six
 * digits and six lowercase hex characters, joined by underscores, with no padding, capitals or
 * other separators.
 */
#include "daemon/agent_config/runtime_interface.hpp"

#include <gtest/gtest.h>

namespace ov::agent_config::ostrel {
namespace {

TEST(RuntimeInterfaceTest, SessionIdForm) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"20261212_153000_a1b2c3", true},
      {"00000000_000000_000000", true},
      {"20261212_153000_A1B2C3", false},
      {"20261212_153000_a1b2c", false},
      {"20261212_153000_a1b2c3d", false},
      {"2026121_1530000_a1b2c3", false},
      {"20261212-153000-a1b2c3", false},
      {"2026121a_153000_a1b2c3", false},
      {"20261212_15300g_a1b2c3", false},
      {"20261212_153000_a1b2cg", false},
      {" 20261212_153000_a1b2c3", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(is_ostrel_session_id(text), want) << text;
}

TEST(RuntimeInterfaceTest, ArgumentLists) {
  using V = std::vector<std::string>;
  EXPECT_EQ(config_path_args(kConfigEnvPathSubcommand), (V{"config", "env-path"}));
  // Absent options add no flags. Given options follow the query as provider, model, then resume.
  EXPECT_EQ(chat_args("hi", std::nullopt, std::nullopt, std::nullopt), (V{"chat", "-q", "hi"}));
  EXPECT_EQ(chat_args("hi", "gemini", "m", "20261212_153000_a1b2c3"),
            (V{"chat", "-q", "hi", "--provider", "gemini", "-m", "m", "--resume", "20261212_153000_a1b2c3"}));
  // The recent-sessions listing is fixed to the cli source and a limit of 20.
  EXPECT_EQ(recent_cli_sessions_args(), (V{"sessions", "list", "--source", "cli", "--limit", "20"}));
  EXPECT_EQ(rename_session_args("s", "c"), (V{"sessions", "rename", "s", "c"}));
  EXPECT_EQ(run_events_path("r1"), "/v1/runs/r1/events");
  EXPECT_EQ(run_approval_path("r1"), "/v1/runs/r1/approval");
}

}  // namespace
}  // namespace ov::agent_config::ostrel

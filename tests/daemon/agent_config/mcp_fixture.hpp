// Shared set-up of the managed MCP tests: a setup root in a temp directory, machine-id files
// and a random source of the test's own, file helpers and a log capture.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "daemon/agent_config/mcp_credential_job.hpp"
#include "daemon/agent_config/mcp_paths.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace ov::agent_config::test {

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Every file and directory below `root`, relative, sorted ("dir/" for directories).
inline std::set<std::string> tree(const std::filesystem::path& root) {
  std::set<std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::string rel = std::filesystem::relative(e.path(), root).string();
    out.insert(e.is_directory() ? rel + "/" : rel);
  }
  return out;
}

using ov::test::LogCapture;

// A setup root under a temp directory, with the machine id "machine-1" and the kernel's
// random source.
struct McpHost {
  ov::test::TempDir dir;
  std::filesystem::path setup_root = dir.path() / "setup";
  McpCredentialSources sources;
  ManagedMcpPlaces places = ManagedMcpPlaces::for_setup_root(setup_root);

  McpHost() {
    sources.random_source = "/dev/urandom";
    sources.machine_id = dir.path() / "etc-machine-id";
    sources.dbus_machine_id = dir.path() / "dbus-machine-id";
    write_text(sources.machine_id, "machine-1\n");
  }

  DResult<std::filesystem::path> run(const nlohmann::json& payload) {
    cloud_messages::CloudRemoteJob job;
    job.id = "job-1";
    job.action_kind = "refresh-mcp-credential";
    job.payload = json::Value(payload);
    return refresh_mcp_credential(setup_root, job, sources);
  }
};

// One payload server; `extra` members are merged over the defaults.
inline nlohmann::json payload_server(std::string id, nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json server = {
      {"keyPrefix", "yk_"},
      {"secret", "secret-" + id},
      {"mcpServer",
       {{"id", id},
        {"name", "Server " + id},
        {"endpoint", "https://mcp.example/" + id},
        {"auth", {{"type", "bearer"}, {"tokenRef", "mcp-key"}}},
        {"capabilities", {"tools"}},
        {"tools", {"t1"}}}}};
  server.merge_patch(extra);
  return server;
}

inline nlohmann::json payload_of(std::vector<nlohmann::json> servers) {
  return {{"configPath", "/anywhere/config.json"}, {"servers", servers}};
}

}  // namespace ov::agent_config::test

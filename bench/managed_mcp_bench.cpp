// Cost of a refresh-mcp-credential job with 16 servers that all have a skill (checks,
// encryption, records, directories, manifest and stale removal) next to writing the same
// 65 files with the same bytes through the bare atomic writer.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "daemon/agent_config/mcp_credential_job.hpp"
#include "provisioner/paths.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using ov::agent_config::McpCredentialSources;

// The paths are member initializers, so setup_root depends on being declared after dir.
struct Host {
  ov::test::TempDir dir;
  stdfs::path setup_root = dir.path() / "setup";
  McpCredentialSources sources;
  ov::cloud_messages::CloudRemoteJob job;

  Host() {
    // Only the first machine-id source is written; the second names a file that is never created.
    sources.machine_id = dir.path() / "machine-id";
    sources.dbus_machine_id = dir.path() / "no-dbus-machine-id";
    std::ofstream(sources.machine_id) << "bench-machine\n";
    nlohmann::json servers = nlohmann::json::array();
    // 16 servers, each with a skill; the even-indexed ones, 8 of the 16, are marked required.
    for (int i = 0; i < 16; ++i) {
      const std::string id = "server-" + std::to_string(i);
      servers.push_back({{"keyPrefix", "yk_"},
                         {"secret", "secret-value-" + id},
                         {"isRequired", i % 2 == 0},
                         {"mcpServer",
                          {{"id", id},
                           {"name", "Server " + id},
                           {"endpoint", "https://mcp.example/" + id},
                           {"auth", {{"type", "bearer"}, {"tokenRef", "mcp-key"}, {"headerName", "X-Key"}}},
                           {"capabilities", {"tools", "prompts"}},
                           {"tools", {"search", "fetch", "create"}},
                           {"toolDefinitions",
                            {{{"name", "search"}, {"description", "Search things"},
                              {"inputSchema", {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}}},
                             {{"name", "fetch"}, {"description", "Fetch one thing"}}}}}},
                         {"skillName", "skill-" + std::to_string(i)},
                         {"skillDescription", "Tools of " + id},
                         {"systemPromptAddition", "Use " + id + " for its tools."}});
    }
    // The job payload wraps the nlohmann object as an ov::json::Value under the keys "configPath"
    // and "servers".
    job.payload = ov::json::Value(nlohmann::json{{"configPath", "/c"}, {"servers", servers}});
  }

  // Throws on failure, so a broken refresh stops the benchmark instead of timing an error path.
  void refresh() {
    auto r = ov::agent_config::refresh_mcp_credential(setup_root, job, sources);
    if (!r) throw std::runtime_error(r.error().display());
  }
};

void BM_RefreshJob16Servers(benchmark::State& state) {
  Host host;
  host.refresh();  // the key file exists from here on, as on a device
  for (auto _ : state) host.refresh();
  // Counts the 16 servers per pass, so items per second reads as servers per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 16);
}

void BM_AtomicWritesOfTheSameFiles(benchmark::State& state) {
  Host host;
  host.refresh();
  // The install secrets key is left out of the copy, so only the files the comparison writes are
  // gathered.
  const auto key = ov::provisioner::ProvisionerPaths::from_setup_root(host.setup_root).install_secrets_key_path();
  std::map<stdfs::path, std::pair<std::string, std::string>> files;  // target -> bytes, temp extension
  const stdfs::path copy_root = host.dir.path() / "copy";
  for (const auto& e : stdfs::recursive_directory_iterator(host.setup_root)) {
    if (!e.is_regular_file() || e.path() == key) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    // Each file is mirrored under copy_root at the same relative path, with the temp extension the
    // writer needs: "md.tmp" for .md files, "json.tmp" for the rest.
    files[copy_root / stdfs::relative(e.path(), host.setup_root)] = {
        std::move(bytes), e.path().extension() == ".md" ? "md.tmp" : "json.tmp"};
  }
  // If the refresh ever writes a different number of files, the two benchmarks no longer write the
  // same set, so the run stops.
  if (files.size() != 65) throw std::runtime_error("expected 65 files, found " + std::to_string(files.size()));
  for (auto _ : state) {
    for (const auto& [path, content] : files) {
      // Files are written with mode 0600.
      auto r = ov::fs::write_file_atomic(path, content.first, 0600, content.second);
      if (!r) throw std::runtime_error(r.error().display());
    }
  }
  // Counts 16 per pass, like the refresh, so the items-per-second figures of the two benchmarks
  // can be compared directly.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 16);
}

}  // namespace

// Each benchmark runs for at least 2 s.
BENCHMARK(BM_RefreshJob16Servers)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_AtomicWritesOfTheSameFiles)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();

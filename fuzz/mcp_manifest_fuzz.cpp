// The managed MCP files lie in a folder the runtime's user can write. The manifest is read
// from a real file; it and the server file, skill and credential records it is made of must
// read back equal from the compact and the pretty text the daemon writes, whichever form
// (object or array) they came in.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/record.hpp"
#include "daemon/agent_config/mcp_records.hpp"
#include "fuzz_files.hpp"

namespace {

using namespace ov::agent_config;
using ov::fuzz::check;

template <class T>
void reads_back(std::string_view text) {
  auto first = ov::json::from_text<T>(text);
  if (!first) return;
  auto compact = ov::json::from_text<T>(ov::json::to_compact(first.value()));
  check(compact && compact.value() == first.value());
  auto pretty = ov::json::from_text<T>(ov::json::to_pretty(first.value()));
  check(pretty && pretty.value() == first.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::filesystem::path file = ov::fuzz::scratch_dir() / "manifest.json";
  ov::fuzz::write_whole(file, text);

  auto on_disk = read_managed_mcp_manifest(file);
  auto direct = ov::json::from_text<OstrelManagedMcpConfigManifest>(text);
  if (on_disk && on_disk->has_value()) {
    const auto& parsed = on_disk->value();
    check(parsed.ok() == direct.ok());
    if (parsed) check(parsed.value() == direct.value());
  } else {
    // Only bytes that are not UTF-8 fail to read, and those never parse.
    check(!direct);
  }
  reads_back<OstrelManagedMcpConfigManifest>(text);
  reads_back<OstrelMcpServerFile>(text);
  reads_back<OstrelMcpSkillRegistration>(text);
  reads_back<OstrelMcpCredentialRef>(text);
  return 0;
}

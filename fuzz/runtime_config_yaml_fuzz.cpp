// The runtime's config.yaml is written by another program: whatever it holds, parsing must
// not crash, and a document that parses must come back from the writer as text that parses
// again to a mapping.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "provisioner/runtime_config_yaml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ov::provisioner;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto root = parse_runtime_config_text(text, "fuzz.yaml");
  if (!root) return 0;
  YAML::Node doc = root.value();
  insert_yaml_string(doc, "fuzz", "0755");
  auto emitted = emit_runtime_config_yaml(doc);
  if (!emitted) std::abort();
  auto again = parse_runtime_config_text(emitted.value(), "fuzz.yaml");
  if (!again) std::abort();
  if (yaml_mapping_string_entry(again.value(), "fuzz") != "0755") std::abort();
  return 0;
}

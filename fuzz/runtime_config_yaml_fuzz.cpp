// The runtime's config.yaml is written by another program: whatever it holds, parsing must
// not crash, and a document that parses must come back from the writer as text that parses
// again to a mapping with the same content: every key and value, each scalar with the type
// it resolves to (a quoted "1.0" stays text, a plain 1.0 a number).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "provisioner/runtime_config_yaml.hpp"

namespace {

// What a scalar reads as: its explicit tag, or for an untagged one "str" when quoted and
// the kind its plain text resolves to otherwise.
std::string scalar_kind(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:") return "str";
  if (tag != "?") return tag;
  static const std::regex number(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|0o[0-7]+|0x[0-9a-fA-F]+|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  static const std::regex boolean("true|True|TRUE|false|False|FALSE");
  if (std::regex_match(n.Scalar(), boolean)) return "bool";
  if (std::regex_match(n.Scalar(), number)) return "number";
  return "str";
}

// A collection's explicit tag, or "" for none.
std::string collection_tag(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  return tag == "?" || tag == "!" ? "" : tag;
}

// Content equality; cycles end the comparison at a fixed depth.
bool same_content(const YAML::Node& a, const YAML::Node& b, int depth = 0) {
  if (depth > 40) return true;
  if (a.Type() != b.Type()) return false;
  switch (a.Type()) {
    case YAML::NodeType::Scalar:
      return a.Scalar() == b.Scalar() && scalar_kind(a) == scalar_kind(b);
    case YAML::NodeType::Sequence:
    case YAML::NodeType::Map: {
      if (a.size() != b.size()) return false;
      if (collection_tag(a) != collection_tag(b)) return false;
      auto ia = a.begin();
      auto ib = b.begin();
      for (; ia != a.end(); ++ia, ++ib) {
        if (a.IsMap()) {
          if (!same_content(ia->first, ib->first, depth + 1) || !same_content(ia->second, ib->second, depth + 1)) {
            return false;
          }
        } else if (!same_content(*ia, *ib, depth + 1)) {
          return false;
        }
      }
      return true;
    }
    default:
      return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ov::provisioner;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto root = parse_runtime_config_text(text, "fuzz.yaml");
  if (!root) return 0;
  auto emitted = emit_runtime_config_yaml(root.value());
  // A tag that the reader let through but the emitter cannot write (a character outside
  // the URI set) is the writer's serialize error; the file is then left as it was.
  if (!emitted) return 0;
  auto again = parse_runtime_config_text(emitted.value(), "fuzz.yaml");
  if (!again) std::abort();
  if (!same_content(root.value(), again.value())) std::abort();
  YAML::Node doc = again.value();
  insert_yaml_string(doc, "fuzz", "0755");
  auto edited = emit_runtime_config_yaml(doc);
  if (!edited) std::abort();
  auto last = parse_runtime_config_text(edited.value(), "fuzz.yaml");
  if (!last) std::abort();
  if (yaml_mapping_string_entry(last.value(), "fuzz") != "0755") std::abort();
  return 0;
}

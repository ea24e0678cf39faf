// Provider catalogs are replies of outside model servers. Both readers must give a sorted
// list without duplicates, only for a body that is JSON at all; the "data" reader's ids
// are trimmed and never blank.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.hpp"
#include "common/text.hpp"
#include "daemon/agent_config/provider_catalog.hpp"
#include "fuzz_files.hpp"

namespace {

using ov::fuzz::check;

void sorted_unique(const std::vector<std::string>& names) {
  check(std::adjacent_find(names.begin(), names.end(),
                           [](const std::string& a, const std::string& b) { return !(a < b); }) == names.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const bool is_json = ov::json::parse(body).ok();
  if (auto ids = ov::agent_config::parse_data_array_field_values(body)) {
    check(is_json);
    sorted_unique(ids.value());
    for (const auto& id : ids.value()) {
      check(!id.empty() && ov::trim_unicode_white_space(id) == id);
    }
  }
  if (auto names = ov::agent_config::parse_google_model_names(body)) {
    check(is_json);
    sorted_unique(names.value());
  }
  return 0;
}

// Reading a large OpenAI-style model list (5 MiB, 50,000 ids, in reverse order with every
// tenth id repeated): the daemon's streaming extraction next to parsing the whole document
// with nlohmann::json and then extracting, sorting and de-duplicating the same ids.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "daemon/agent_config/provider_catalog.hpp"

namespace {

// Builds the body on the first call and keeps it in a function-local static, so both benchmarks
// read the same bytes and neither pays for building them inside its loop.
const std::string& reply_body() {
  static const std::string body = [] {
    constexpr int kIds = 50'000;
    constexpr std::size_t kTarget = 5u * 1024 * 1024;
    const std::string plain =
        "{\"id\":\"model-000000\",\"object\":\"model\",\"created\":1700000000,\"owned_by\":\"organization-owner\","
        "\"note\":\"\"},";
    // Sets the padding for each element so that 50,000 elements fill about 5 MiB: 5,242,880 /
    // 50,000 is 104, and the template element is 102 bytes, so each note gets 2 bytes. A template
    // larger than 104 bytes would get none.
    const std::size_t pad = kTarget / kIds > plain.size() ? kTarget / kIds - plain.size() : 0;
    std::string b = "{\"object\":\"list\",\"data\":[";
    for (int i = kIds; i > 0; --i) {
      char id[32];
      // Each multiple of ten writes the id one below it, which the next element repeats: i = 50
      // writes model-000049, then i = 49 writes it again, leaving 45,000 distinct ids.
      std::snprintf(id, sizeof id, "model-%06d", i % 10 == 0 ? i - 1 : i);
      b += "{\"id\":\"";
      b += id;
      b += "\",\"object\":\"model\",\"created\":1700000000,\"owned_by\":\"organization-owner\",\"note\":\"";
      b.append(pad, 'n');
      // The last element, i = 1, gets no trailing comma, so the array stays valid JSON.
      b += i == 1 ? "\"}" : "\"},";
    }
    b += "]}";
    return b;
  }();
  return body;
}

void BM_ParseDataArrayFieldValues(benchmark::State& state) {
  const std::string& body = reply_body();
  for (auto _ : state) {
    auto ids = ov::agent_config::parse_data_array_field_values(body);
    benchmark::DoNotOptimize(ids);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_NlohmannParseAndExtract(benchmark::State& state) {
  const std::string& body = reply_body();
  for (auto _ : state) {
    nlohmann::json doc = nlohmann::json::parse(body);
    std::vector<std::string> ids;
    const auto& data = doc.at("data");
    ids.reserve(data.size());
    for (const auto& element : data) {
      if (!element.is_object()) continue;
      auto id = element.find("id");
      if (id == element.end() || !id->is_string()) continue;
      std::string_view trimmed = ov::trim_unicode_white_space(id->get_ref<const std::string&>());
      if (!trimmed.empty()) ids.emplace_back(trimmed);
    }
    // Sorting and then erasing adjacent repeats gives ascending unique ids; because the input is
    // in descending order, the sort has real work to do.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    benchmark::DoNotOptimize(ids);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

}  // namespace

BENCHMARK(BM_ParseDataArrayFieldValues)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParseAndExtract)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

// The strict record reader against nlohmann::json::parse on the same text:
//   (a) a 64 MiB file-upload claim (one base64 string field),
//   (b) a telemetry body with every field set,
//   (c) an outbox document at its 96-entry cap.
// Each benchmark reports bytes per second and, as counters, the peak heap in use during
// one parse divided by the size of the text (peak_heap_x_text).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <variant>

#include "common/json/record.hpp"
#include "daemon_bench_main.hpp"
#include "json_shapes.hpp"

// ---- heap accounting -------------------------------------------------------------------
namespace {
std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(std::size_t n) {
  std::size_t now = g_in_use.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  note_alloc(n);
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  g_in_use.fetch_sub(*reinterpret_cast<std::size_t*>(base));
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace ov::json;

using namespace ov::json_shapes;
using ov::cloud_messages::ClaimDeviceFileOperationResponse;
using ov::cloud_messages::DeviceTelemetryIngestRequest;

const std::string& upload_text() {
  static const std::string text = upload_claim_text(64u << 20);
  return text;
}

const std::string& telemetry_text() {
  static const std::string text = to_compact(telemetry());
  return text;
}

const std::string& outbox_text() {
  static const std::string text = to_pretty(outbox());
  return text;
}

// ---- benchmarks --------------------------------------------------------------------------

template <class F>
void run(benchmark::State& state, const std::string& text, F&& parse_once) {
  std::size_t peak = 0;
  for (auto _ : state) {
    std::size_t base = g_in_use.load();
    g_peak.store(base);
    parse_once();
    peak = std::max(peak, g_peak.load() - base);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
  state.counters["parse_heap_bytes"] = static_cast<double>(peak);
  // Peak memory of one parse, the text included (the text is in memory in both cases).
  state.counters["peak_x_text"] = static_cast<double>(peak + text.size()) / static_cast<double>(text.size());
}

// The stream reader: the record straight from the text.
template <class T>
struct Type {};

template <class T>
void BM_Strict(benchmark::State& state, Type<T>, const std::string& (*document)()) {
  const std::string& text = document();
  run(state, text, [&] {
    auto r = from_text<T>(text);
    if (!r) state.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(r);
  });
}

// The buffered reader: the parsed node first, then the record from it.
template <class T>
void BM_StrictBuffered(benchmark::State& state, Type<T>, const std::string& (*document)()) {
  const std::string& text = document();
  run(state, text, [&] {
    auto n = parse(text);
    auto r = from_node<T>(n.value());
    if (!r) state.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(r);
  });
}

void BM_Nlohmann(benchmark::State& state, const std::string& (*document)()) {
  const std::string& text = document();
  run(state, text, [&] {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  });
}

void BM_Telemetry_WriteCompact(benchmark::State& state) {
  DeviceTelemetryIngestRequest t = telemetry();
  for (auto _ : state) benchmark::DoNotOptimize(to_compact(t));
}
void BM_Outbox96_WritePretty(benchmark::State& state) {
  auto box = from_text<Outbox>(outbox_text()).value();
  for (auto _ : state) benchmark::DoNotOptimize(to_pretty(box));
}

BENCHMARK_CAPTURE(BM_Strict, UploadClaim64MiB, Type<ClaimDeviceFileOperationResponse>{}, upload_text)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Nlohmann, UploadClaim64MiB, upload_text)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Strict, Telemetry, Type<DeviceTelemetryIngestRequest>{}, telemetry_text)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StrictBuffered, Telemetry, Type<DeviceTelemetryIngestRequest>{}, telemetry_text)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Nlohmann, Telemetry, telemetry_text)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Strict, Outbox96, Type<Outbox>{}, outbox_text)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StrictBuffered, Outbox96, Type<Outbox>{}, outbox_text)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Nlohmann, Outbox96, outbox_text)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Telemetry_WriteCompact)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Outbox96_WritePretty)->Unit(benchmark::kMicrosecond);

}  // namespace

OV_DAEMON_BENCHMARK_MAIN()

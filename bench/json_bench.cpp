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

// ---- record shapes -----------------------------------------------------------------------

struct FileOperationClaim {
  std::string operation_id, operation, mode, path;
  std::optional<std::string> file_name, contents_base64, content_type;
  bool append = false, recursive = false;
  static constexpr auto json_fields() {
    using S = FileOperationClaim;
    return record("ClaimDeviceFileOperationResponse", field("operationId", &S::operation_id),
                  field("operation", &S::operation), field("mode", &S::mode), field("path", &S::path),
                  field("fileName", &S::file_name, Read::optional), field("contentsBase64", &S::contents_base64, Read::optional),
                  field("contentType", &S::content_type, Read::optional), field("append", &S::append, Read::defaulted),
                  field("recursive", &S::recursive, Read::defaulted))
        .min_array(4);
  }
};

struct NetworkAddress {
  std::string interface_name, kind, address;
  static constexpr auto json_fields() {
    using S = NetworkAddress;
    return record("DeviceNetworkAddress", field("interfaceName", &S::interface_name), field("kind", &S::kind),
                  field("address", &S::address));
  }
};

struct GpioPin {
  std::string chip;
  std::int32_t line = 0;
  std::string name, direction;
  bool active_low = false;
  std::optional<std::string> consumer;
  static constexpr auto json_fields() {
    using S = GpioPin;
    return record("DeviceGpioPinState", field("chip", &S::chip), field("line", &S::line), field("name", &S::name),
                  field("direction", &S::direction), field("activeLow", &S::active_low),
                  field("consumer", &S::consumer, Read::optional, Absent::omitted));
  }
};

struct UpdateComponent {
  std::string component;
  std::optional<std::string> current_version, latest_version;
  bool available = false;
  std::optional<std::string> integrity;
  static constexpr auto json_fields() {
    using S = UpdateComponent;
    return record("DeviceTelemetryUpdateComponent", field("component", &S::component),
                  field("currentVersion", &S::current_version, Read::optional, Absent::null),
                  field("latestVersion", &S::latest_version, Read::optional, Absent::null),
                  field("available", &S::available), field("integrity", &S::integrity, Read::optional, Absent::null));
  }
};

struct UpdateSummary {
  std::optional<std::uint64_t> checked_at;
  std::string status, summary;
  std::uint64_t available_count = 0;
  std::optional<std::string> manifest_trust, signing_key_id, trust_summary;
  std::vector<UpdateComponent> components;
  std::vector<std::string> warnings;
  static constexpr auto json_fields() {
    using S = UpdateSummary;
    return record("DeviceTelemetryUpdateSummary", field("checkedAtUnix", &S::checked_at, Read::optional, Absent::null),
                  field("status", &S::status), field("summary", &S::summary),
                  field("availableUpdateCount", &S::available_count),
                  field("manifestTrust", &S::manifest_trust, Read::optional, Absent::omitted),
                  field("signingKeyId", &S::signing_key_id, Read::optional, Absent::omitted),
                  field("trustSummary", &S::trust_summary, Read::optional, Absent::omitted),
                  field("components", &S::components), field("warnings", &S::warnings));
  }
};

struct ProviderEntry {
  std::string kind;
  std::map<std::string, std::string> settings;
  std::vector<std::string> secret_fields;
  std::string default_model;
  static constexpr auto json_fields() {
    using S = ProviderEntry;
    return record("DeviceProviderSyncEntryTelemetry", field("kind", &S::kind), field("settings", &S::settings),
                  field("secretFields", &S::secret_fields), field("defaultModel", &S::default_model));
  }
};

struct ProviderSync {
  std::vector<ProviderEntry> providers;
  std::optional<std::string> selected_provider, selected_model, last_applied;
  static constexpr auto json_fields() {
    using S = ProviderSync;
    return record("DeviceProviderSyncTelemetry", field("providers", &S::providers),
                  field("selectedProvider", &S::selected_provider, Read::optional, Absent::omitted),
                  field("selectedModel", &S::selected_model, Read::optional, Absent::omitted),
                  field("lastAppliedAtIso", &S::last_applied, Read::optional, Absent::omitted));
  }
};

struct ProviderCatalog {
  std::string kind, endpoint_label, api_key_state;
  std::optional<std::string> refreshed_at;
  std::vector<std::string> models;
  static constexpr auto json_fields() {
    using S = ProviderCatalog;
    return record("DeviceProviderCatalogTelemetry", field("kind", &S::kind), field("endpointLabel", &S::endpoint_label),
                  field("apiKeyState", &S::api_key_state),
                  field("modelsRefreshedAtIso", &S::refreshed_at, Read::optional, Absent::omitted),
                  field("models", &S::models));
  }
};

struct Telemetry {
  std::int32_t cpu = 0, memory = 0, disk = 0, temperature = 0;
  std::string health;
  std::optional<std::string> device_name, firmware_version, ostrel_version, uptime;
  std::optional<std::int32_t> gateway_count, active_alerts;
  std::optional<std::string> local_address, data_root;
  std::optional<std::vector<NetworkAddress>> network_addresses;
  std::optional<std::vector<GpioPin>> gpio_pins;
  std::optional<UpdateSummary> latest_update;
  std::optional<ProviderSync> provider_sync;
  std::optional<std::vector<ProviderCatalog>> catalogs;
  static constexpr auto json_fields() {
    using S = Telemetry;
    return record("DeviceTelemetryIngestRequest", field("cpuPercent", &S::cpu), field("memoryPercent", &S::memory),
                  field("diskPercent", &S::disk), field("temperatureCelsius", &S::temperature),
                  field("health", &S::health), field("deviceName", &S::device_name, Read::optional, Absent::omitted),
                  field("firmwareVersion", &S::firmware_version, Read::optional, Absent::omitted),
                  field("ostrelVersion", &S::ostrel_version, Read::optional, Absent::omitted),
                  field("uptime", &S::uptime, Read::optional, Absent::omitted),
                  field("gatewayCount", &S::gateway_count, Read::optional, Absent::null),
                  field("activeAlerts", &S::active_alerts, Read::optional, Absent::null),
                  field("localAddress", &S::local_address, Read::optional, Absent::null),
                  field("yeltDataRoot", &S::data_root, Read::optional, Absent::omitted),
                  field("networkAddresses", &S::network_addresses, Read::optional, Absent::omitted),
                  field("gpioPins", &S::gpio_pins, Read::optional, Absent::omitted),
                  field("latestUpdate", &S::latest_update, Read::optional, Absent::omitted),
                  field("providerSyncState", &S::provider_sync, Read::optional, Absent::omitted),
                  field("providerCatalogs", &S::catalogs, Read::optional, Absent::omitted));
  }
};

struct JobStatusRequest {
  std::string state;
  std::int32_t progress = 0;
  std::string summary;
  std::optional<std::string> session_id;
  static constexpr auto json_fields() {
    using S = JobStatusRequest;
    return record("DeviceJobUpdateRequest", field("state", &S::state), field("progressPercent", &S::progress),
                  field("summary", &S::summary), field("ostrelSessionId", &S::session_id, Read::optional, Absent::omitted));
  }
};

struct ChunkRequest {
  std::string content;
  std::int32_t sequence = 0;
  bool is_final = false;
  static constexpr auto json_fields() {
    using S = ChunkRequest;
    return record("StreamGatewayTurnChunkRequest", field("content", &S::content), field("sequence", &S::sequence),
                  field("isFinal", &S::is_final));
  }
};

struct TelemetryEntry {
  static constexpr std::string_view json_tag = "telemetry";
  std::uint64_t queued_at = 0;
  std::string device_id;
  Telemetry request;
  static constexpr auto json_fields() {
    using S = TelemetryEntry;
    return record("Telemetry", field("queued_at_unix", &S::queued_at), field("device_id", &S::device_id),
                  field("request", &S::request));
  }
};

struct JobEntry {
  static constexpr std::string_view json_tag = "job-status";
  std::uint64_t queued_at = 0;
  std::string device_id, job_id;
  JobStatusRequest request;
  static constexpr auto json_fields() {
    using S = JobEntry;
    return record("JobStatus", field("queued_at_unix", &S::queued_at), field("device_id", &S::device_id),
                  field("job_id", &S::job_id), field("request", &S::request));
  }
};

struct ChunkEntry {
  static constexpr std::string_view json_tag = "gateway-turn-chunk";
  std::uint64_t queued_at = 0;
  std::string device_id, turn_id;
  ChunkRequest request;
  static constexpr auto json_fields() {
    using S = ChunkEntry;
    return record("GatewayTurnChunk", field("queued_at_unix", &S::queued_at), field("device_id", &S::device_id),
                  field("turn_id", &S::turn_id), field("request", &S::request));
  }
};

struct OutboxEntry {
  std::variant<TelemetryEntry, JobEntry, ChunkEntry> v;
  static constexpr auto json_tagged() { return tagged("CloudOutboxEntry", "kind", &OutboxEntry::v); }
};

struct RetryState {
  std::uint32_t attempts = 0;
  std::uint64_t next_attempt = 0, last_attempt = 0;
  std::optional<std::string> last_error;
  static constexpr auto json_fields() {
    using S = RetryState;
    return record("CloudOutboxRetryState", field("attempts", &S::attempts), field("nextAttemptUnix", &S::next_attempt),
                  field("lastAttemptUnix", &S::last_attempt), field("lastError", &S::last_error, Read::optional, Absent::null));
  }
};

struct Outbox {
  std::uint16_t version = 1;
  std::vector<OutboxEntry> entries;
  std::map<std::string, RetryState> retry;
  static constexpr auto json_fields() {
    using S = Outbox;
    return record("CloudOutbox", field("version", &S::version), field("entries", &S::entries),
                  field("retry", &S::retry, Read::defaulted));
  }
};

// ---- documents ---------------------------------------------------------------------------

std::string upload_claim_text() {
  static const std::string text = [] {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64(64u << 20, 'A');
    std::uint32_t x = 12345;
    for (char& c : b64) {
      x = x * 1664525u + 1013904223u;
      c = kAlphabet[x >> 26];
    }
    FileOperationClaim claim{"op-1", "upload_file", "ostrel", ".yelt_me_data/Projects", "model.bin", b64,
                             "application/octet-stream", false, false};
    return to_compact(claim);
  }();
  return text;
}

Telemetry telemetry() {
  Telemetry t;
  t.cpu = 23;
  t.memory = 61;
  t.disk = 47;
  t.temperature = 52;
  t.health = "warning";
  t.device_name = "yelt-appliance-0042";
  t.firmware_version = "0.1.0";
  t.ostrel_version = "2.14.3";
  t.uptime = "3d 7h";
  t.gateway_count = 2;
  t.active_alerts = 1;
  t.local_address = "192.168.1.42";
  t.data_root = ".yelt_me_data";
  t.network_addresses = std::vector<NetworkAddress>{{"eth0", "ethernet", "192.168.1.42"},
                                                    {"enp1s0", "ethernet", "10.0.0.7"},
                                                    {"wlan0", "wifi", "2001:db8::42"}};
  std::vector<GpioPin> pins;
  for (int i = 0; i < 54; ++i) {
    pins.push_back(GpioPin{"gpiochip0", i, "GPIO" + std::to_string(i), i % 3 ? "input" : "output", i % 7 == 0,
                           i % 5 ? std::nullopt : std::optional<std::string>("kernel")});
  }
  t.gpio_pins = pins;
  UpdateSummary u;
  u.checked_at = 1765500000;
  u.status = "updates-available";
  u.summary = "2 updates available";
  u.available_count = 2;
  u.manifest_trust = "verified";
  u.signing_key_id = "yelt-release-2026";
  u.trust_summary = "Manifest signature verified with key yelt-release-2026";
  for (const char* c : {"ov-daemon", "ov-local-api", "ov-ble", "ostrel-runtime", "setup-web"}) {
    u.components.push_back(UpdateComponent{c, "1.2.3", "1.2.4", true, "sha256"});
  }
  u.warnings = {"A restart of the gateway is needed after the update."};
  t.latest_update = u;
  ProviderSync ps;
  ps.providers.push_back(ProviderEntry{"ollama", {{"base_url", "http://127.0.0.1:11434"}}, {}, "llama3.1:8b"});
  ps.providers.push_back(ProviderEntry{"openai", {{"organization", "org-1"}}, {"api_key"}, "gpt-4o-mini"});
  ps.selected_provider = "openai";
  ps.selected_model = "gpt-4o-mini";
  ps.last_applied = "2026-12-12T10:00:00Z";
  t.provider_sync = ps;
  std::vector<ProviderCatalog> cats;
  for (const char* k : {"ollama", "openai", "google"}) {
    ProviderCatalog c{k, "https://api.example.com/v1", "saved", "2026-12-12T09:00:00Z", {}};
    for (int i = 0; i < 40; ++i) c.models.push_back(std::string(k) + "-model-" + std::to_string(i));
    cats.push_back(c);
  }
  t.catalogs = cats;
  return t;
}

std::string telemetry_text() {
  static const std::string text = to_compact(telemetry());
  return text;
}

std::string outbox_text() {
  static const std::string text = [] {
    Outbox box;
    Telemetry t = telemetry();
    for (int i = 0; i < 96; ++i) {
      std::uint64_t at = 1765500000 + static_cast<std::uint64_t>(i) * 15;
      std::string key;
      switch (i % 3) {
        case 0:
          box.entries.push_back(OutboxEntry{TelemetryEntry{at, "dev-01", t}});
          key = "telemetry:dev-01";
          break;
        case 1:
          box.entries.push_back(OutboxEntry{JobEntry{at, "dev-01", "job-" + std::to_string(i),
                                                     JobStatusRequest{"succeeded", 100, "Restarted the gateway.", {}}}});
          key = "job-status:dev-01:job-" + std::to_string(i);
          break;
        default:
          box.entries.push_back(OutboxEntry{ChunkEntry{
              at, "dev-01", "turn-5", ChunkRequest{"Here is the next part of the answer, with \"quotes\".\n", i, false}}});
          key = "gateway-turn-chunk:dev-01:turn-5";
      }
      box.retry[key] = RetryState{1, at + 30, at, "Queued after cloud write failure."};
    }
    return to_pretty(box);
  }();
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
  // Peak memory of one parse, the text included (the text is in memory in both cases).
  state.counters["peak_x_text"] = static_cast<double>(peak + text.size()) / static_cast<double>(text.size());
}

void BM_UploadClaim_Strict(benchmark::State& state) {
  const std::string& text = upload_claim_text();
  run(state, text, [&] {
    auto r = from_text<FileOperationClaim>(text);
    if (!r) state.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(r);
  });
}
void BM_UploadClaim_Nlohmann(benchmark::State& state) {
  const std::string& text = upload_claim_text();
  run(state, text, [&] {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  });
}

void BM_Telemetry_Strict(benchmark::State& state) {
  const std::string& text = telemetry_text();
  run(state, text, [&] {
    auto r = from_text<Telemetry>(text);
    if (!r) state.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(r);
  });
}
void BM_Telemetry_StrictBuffered(benchmark::State& state) {
  const std::string& text = telemetry_text();
  run(state, text, [&] {
    auto n = parse(text);
    auto r = from_node<Telemetry>(n.value());
    if (!r) state.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(r);
  });
}
void BM_Telemetry_Nlohmann(benchmark::State& state) {
  const std::string& text = telemetry_text();
  run(state, text, [&] {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  });
}

void BM_Outbox96_Strict(benchmark::State& state) {
  const std::string& text = outbox_text();
  run(state, text, [&] {
    auto r = from_text<Outbox>(text);
    if (!r) state.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(r);
  });
}
void BM_Outbox96_Nlohmann(benchmark::State& state) {
  const std::string& text = outbox_text();
  run(state, text, [&] {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  });
}

void BM_Telemetry_WriteCompact(benchmark::State& state) {
  Telemetry t = telemetry();
  for (auto _ : state) benchmark::DoNotOptimize(to_compact(t));
}
void BM_Outbox96_WritePretty(benchmark::State& state) {
  auto box = from_text<Outbox>(outbox_text()).value();
  for (auto _ : state) benchmark::DoNotOptimize(to_pretty(box));
}

BENCHMARK(BM_UploadClaim_Strict)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadClaim_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Telemetry_Strict)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Telemetry_StrictBuffered)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Telemetry_Nlohmann)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Outbox96_Strict)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Outbox96_Nlohmann)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Telemetry_WriteCompact)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Outbox96_WritePretty)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// Documents for the JSON benchmark and the fuzz target, built from the cloud records: a
// file-upload claim with a large base64 field, a telemetry body with every field set, and
// the daemon's outbox document (tagged entries holding queued requests, a map of retry
// records) at the 96-entry cap.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "common/json/record.hpp"
#include "daemon/cloud_link/outbox.hpp"
#include "daemon/cloud_messages/bridge_claims.hpp"
#include "daemon/cloud_messages/gateway_output.hpp"
#include "daemon/cloud_messages/remote_job.hpp"
#include "daemon/cloud_messages/telemetry.hpp"

namespace ov::json_shapes {

namespace cm = ov::cloud_messages;

// The outbox document is the daemon's own record.
using TelemetryEntry = ov::cloud_link::OutboxTelemetry;
using JobStatusEntry = ov::cloud_link::OutboxJobStatus;
using SupportBundleEntry = ov::cloud_link::OutboxSupportBundle;
using ChunkEntry = ov::cloud_link::OutboxGatewayTurnChunk;
using CompleteEntry = ov::cloud_link::OutboxGatewayTurnComplete;
using OutboxEntry = ov::cloud_link::CloudOutboxEntry;
using RetryState = ov::cloud_link::CloudOutboxRetryState;
using Outbox = ov::cloud_link::CloudOutbox;

// Returns the compact JSON of a claim whose contentsBase64 holds base64_bytes characters. The
// generator starts from a fixed seed, so every run parses the same text.
inline std::string upload_claim_text(std::size_t base64_bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  cm::ClaimDeviceFileOperationResponse claim;
  claim.operation_id = "op-1";
  claim.operation = "upload_file";
  claim.mode = "ostrel";
  claim.path = ".yelt_me_data/Projects";
  claim.file_name = "model.bin";
  // The string is sized in full first, then overwritten character by character, so it is never
  // reallocated.
  claim.contents_base64 = std::string(base64_bytes, 'A');
  std::uint32_t x = 12345;
  for (char& c : *claim.contents_base64) {
    // Unsigned arithmetic wraps modulo 2^32. x >> 26 keeps the top six bits, a value from 0 to 63,
    // which indexes exactly the 64 characters before the alphabet's terminating null.
    x = x * 1664525u + 1013904223u;
    c = kAlphabet[x >> 26];
  }
  claim.content_type = "application/octet-stream";
  std::string text = "{";
  // The claim has no writer of its own (the device only reads it): write its keys here.
  ov::json::Writer w(ov::json::Writer::Style::compact);
  w.begin_object();
  w.key("operationId");
  w.string(claim.operation_id);
  w.key("operation");
  w.string(claim.operation);
  w.key("mode");
  w.string(claim.mode);
  w.key("path");
  w.string(claim.path);
  w.key("fileName");
  w.string(*claim.file_name);
  w.key("contentsBase64");
  w.string(*claim.contents_base64);
  w.key("contentType");
  w.string(*claim.content_type);
  w.end_object();
  return w.take_text();
}

// Every optional field is filled in, so a reader must handle each one.
inline cm::DeviceTelemetryIngestRequest telemetry() {
  cm::DeviceTelemetryIngestRequest t;
  t.cpu_percent = 23;
  t.memory_percent = 61;
  t.disk_percent = 47;
  t.temperature_celsius = 52;
  t.health = "warning";
  t.device_name = "yelt-appliance-0042";
  t.firmware_version = "0.1.0";
  t.ostrel_version = "2.14.3";
  t.uptime = "3d 7h";
  t.gateway_count = 2;
  t.active_alerts = 1;
  t.local_address = "192.168.1.42";
  t.yelt_data_root = ".yelt_me_data";
  t.network_addresses = std::vector<cm::DeviceNetworkAddress>{{"eth0", "ethernet", "192.168.1.42"},
                                                              {"enp1s0", "ethernet", "10.0.0.7"},
                                                              {"wlan0", "wifi", "2001:db8::42"}};
  std::vector<cm::DeviceGpioPinState> pins;
  // 54 pins follow a fixed pattern: every third pin (0, 3, 6, …) is an output, every seventh is
  // flagged, and every fifth has "kernel". For example, pin 0 is an output, flagged, with
  // "kernel"; pin 1 is an input, unflagged, with none.
  for (int i = 0; i < 54; ++i) {
    pins.push_back(cm::DeviceGpioPinState{"gpiochip0", i, "GPIO" + std::to_string(i), i % 3 ? "input" : "output",
                                          i % 7 == 0, i % 5 ? std::nullopt : std::optional<std::string>("kernel")});
  }
  t.gpio_pins = pins;
  cm::DeviceTelemetryUpdateSummary u;
  u.checked_at_unix = 1765500000;
  u.status = "updates-available";
  u.summary = "2 updates available";
  u.available_update_count = 2;
  u.manifest_trust = "verified";
  u.signing_key_id = "yelt-release-2026";
  u.trust_summary = "Manifest signature verified with key yelt-release-2026";
  // Five components, each with the same current and latest version.
  for (const char* c : {"ov-daemon", "ov-local-api", "ov-ble", "ostrel-runtime", "setup-web"}) {
    u.components.push_back(cm::DeviceTelemetryUpdateComponent{c, "1.2.3", "1.2.4", true, "sha256"});
  }
  u.warnings = {"A restart of the gateway is needed after the update."};
  t.latest_update = u;
  cm::DeviceProviderSyncTelemetry ps;
  ps.providers.push_back({"ollama", {{"base_url", "http://127.0.0.1:11434"}}, {}, "llama3.1:8b"});
  ps.providers.push_back({"openai", {{"organization", "org-1"}}, {"api_key"}, "gpt-4o-mini"});
  ps.selected_provider = "openai";
  ps.selected_model = "gpt-4o-mini";
  ps.last_applied_at_iso = "2026-12-12T10:00:00Z";
  t.provider_sync_state = ps;
  std::vector<cm::DeviceProviderCatalogTelemetry> cats;
  // Three catalogs of 40 models each, 120 model names in all.
  for (const char* k : {"ollama", "openai", "google"}) {
    cm::DeviceProviderCatalogTelemetry c{k, "https://api.example.com/v1", "saved", "2026-12-12T09:00:00Z", {}};
    for (int i = 0; i < 40; ++i) c.models.push_back(std::string(k) + "-model-" + std::to_string(i));
    cats.push_back(c);
  }
  t.provider_catalogs = cats;
  return t;
}

// 96 entries: telemetry, job statuses, chunks, completions and a support bundle in turn.
inline Outbox outbox() {
  Outbox box;
  cm::DeviceTelemetryIngestRequest t = telemetry();
  // Entry kinds cycle by i % 6: 0 and 3 are telemetry, 1 is a job status, 2 a chunk, 4 a
  // completion, 5 a support bundle. That makes 32 telemetry entries and 16 of each other kind,
  // queued 15 s apart.
  for (int i = 0; i < 96; ++i) {
    std::uint64_t at = 1765500000 + static_cast<std::uint64_t>(i) * 15;
    std::string n = std::to_string(i);
    std::string key;
    switch (i % 6) {
      case 0:
      case 3:
        box.entries.push_back(OutboxEntry{TelemetryEntry{at, "dev-01", t}});
        // All 32 telemetry entries share one key, as do all 16 chunks (every chunk is for turn-5).
        key = "telemetry:dev-01";
        break;
      case 1:
        box.entries.push_back(
            OutboxEntry{JobStatusEntry{at, "dev-01", "job-" + n, {"succeeded", 100, "Restarted the gateway.", {}}}});
        key = "job-status:dev-01:job-" + n;
        break;
      case 2:
        box.entries.push_back(OutboxEntry{ChunkEntry{
            at, "dev-01", "turn-5", {"Here is the next part of the answer, with \"quotes\".\n", i, false}}});
        key = "gateway-turn-chunk:dev-01:turn-5";
        break;
      case 4: {
        cm::CompleteGatewayTurnRequest c;
        c.content = "The project was built.\nFiles are in the session folder.";
        c.is_final = true;
        c.generated_files = {{".yelt_me_data/Sessions/s-1/app.py", "text/x-python", 2048},
                             {".yelt_me_data/Sessions/s-1/README.md", "text/markdown", 512}};
        box.entries.push_back(OutboxEntry{CompleteEntry{at, "dev-01", "turn-" + n, c}});
        key = "gateway-turn-complete:dev-01:turn-" + n;
        break;
      }
      default: {
        cm::SupportBundleIngestRequest b{"job-" + n, "support-" + n + ".json", "application/json",
                                         "{\n  \"device\": \"dev-01\",\n  \"services\": []\n}"};
        box.entries.push_back(OutboxEntry{SupportBundleEntry{at, "dev-01", b}});
        key = "support-bundle:dev-01:job-" + n;
      }
    }
    // Shared keys are overwritten, so the map ends with 50 records (1 + 16 + 16 + 1 + 16). For
    // example, the telemetry key keeps i = 93's record, with at = 1765501395, and the chunk key
    // keeps i = 92's.
    box.retry[key] = RetryState{1, at + 30, at, "Queued after cloud write failure."};
  }
  return box;
}

}  // namespace ov::json_shapes

// Sample records for the cloud message tests: one with every field set and one with every
// optional field absent, for each record that is written and read back.
#pragma once

#include "daemon/cloud_messages/gateway_output.hpp"
#include "daemon/cloud_messages/network_gpio.hpp"
#include "daemon/cloud_messages/provider_telemetry.hpp"
#include "daemon/cloud_messages/remote_job.hpp"
#include "daemon/cloud_messages/telemetry.hpp"
#include "daemon/cloud_messages/update_summary.hpp"

namespace ov::cloud_messages::samples {

// Quote, backslash, line feed, tab, U+0001, U+001F, solidus and non-ASCII letters.
inline const std::string kAwkwardText = "say \"hi\" \\ to\nthe\tdevice \x01\x1f /é€😀";

// Callers vary only the name. Kind and address stay fixed, so tests can spell out the exact
// written text.
inline DeviceNetworkAddress address(std::string name = "eth0") {
  return {std::move(name), "ethernet", "192.168.1.20"};
}

inline DeviceGpioPinState pin_with_consumer() {
  // A negative line number and a consumer that is present.
  return {"gpiochip0", -3, "GPIO17", "output", true, std::string("led")};
}
inline DeviceGpioPinState pin_without_consumer() {
  // 2147483647 is the largest 32-bit int. It comes with an empty name and an absent consumer, and
  // the writer leaves the absent consumer out entirely.
  return {"gpiochip1", 2147483647, "", "input", false, std::nullopt};
}

inline DeviceTelemetryUpdateComponent component_full() {
  return {"ov-daemon", std::string("0.1.0"), std::string("0.2.0"), true, std::string("verified")};
}
inline DeviceTelemetryUpdateComponent component_sparse() {
  return {"nginx", std::nullopt, std::nullopt, false, std::nullopt};
}

inline DeviceTelemetryUpdateSummary summary_full() {
  // checkedAtUnix takes the largest 64-bit unsigned value, which must be written and read back
  // without loss. All nine fields are set here, which the writer tests count.
  return {std::uint64_t{18446744073709551615ULL},
          "update-available",
          kAwkwardText,
          1,
          std::string("signed"),
          std::string("key-1"),
          std::string("signature verified"),
          {component_full(), component_sparse()},
          {"first warning", "second"}};
}
inline DeviceTelemetryUpdateSummary summary_sparse() {
  // Only status and summary are set, and everything else keeps its default. As the writer tests
  // show, checkedAtUnix is then written as null and both lists as [].
  DeviceTelemetryUpdateSummary s;
  s.status = "idle";
  s.summary = "";
  return s;
}

inline DeviceProviderSyncEntryTelemetry provider_entry() {
  // The upper-case key "Zone" sorts before "base_url" in byte order, so this entry carries
  // mixed-case setting keys through the round trip.
  return {"openai-compatible",
          {{"base_url", "http://127.0.0.1:8080/v1"}, {"Zone", "eu"}},
          {"api_key", "org_id"},
          "llama3"};
}
inline DeviceProviderSyncTelemetry provider_sync_full() {
  // The second provider has empty settings, empty secret fields and an empty default model. These
  // are written as {}, [] and "" rather than left out.
  return {{provider_entry(), {"ollama", {}, {}, ""}},
          std::string("openai-compatible"),
          std::string("llama3"),
          std::string("2026-12-12T15:00:00Z")};
}
// Every field is defaulted, so only the empty providers list is written.
inline DeviceProviderSyncTelemetry provider_sync_sparse() { return {}; }

inline DeviceProviderCatalogTelemetry catalog_full() {
  return {"openai", "https://api.openai.com/v1", "saved", std::string("2026-12-12T14:59:59Z"),
          {"gpt-4o", "gpt-4o-mini"}};
}
inline DeviceProviderCatalogTelemetry catalog_sparse() {
  // No timestamp and no models. The timestamp key is dropped, and models is written as [].
  return {"ollama", "http://127.0.0.1:11434", "not-required", std::nullopt, {}};
}

inline DeviceTelemetryIngestRequest telemetry_full() {
  DeviceTelemetryIngestRequest r;
  r.cpu_percent = 25;
  r.memory_percent = 100;
  r.disk_percent = 0;
  // This is the smallest 32-bit int. It is spelled this way because the literal 2147483648 does
  // not fit in int, and negating it would give a wider type.
  r.temperature_celsius = -2147483647 - 1;
  r.health = "warning";
  r.device_name = kAwkwardText;
  r.firmware_version = "0.1.0";
  r.ostrel_version = "unknown";
  r.uptime = "1d 1h";
  // A negative gateway count must come back as the same signed number.
  r.gateway_count = -1;
  r.active_alerts = 1;
  r.local_address = "192.168.1.20";
  r.yelt_data_root = ".yelt_me_data";
  // The outer braces build the optional and the inner ones build the list, so the field is present
  // with two entries.
  r.network_addresses = {{address("eth0"), {"wlan0", "wifi", "fd00::1"}}};
  r.gpio_pins = {{pin_with_consumer(), pin_without_consumer()}};
  r.latest_update = summary_full();
  r.provider_sync_state = provider_sync_full();
  r.provider_catalogs = {{catalog_full(), catalog_sparse()}};
  return r;
}
inline DeviceTelemetryIngestRequest telemetry_sparse() {
  DeviceTelemetryIngestRequest r;
  r.health = "healthy";
  return r;
}
// Optional lists present but empty: written as [], read back as present and empty.
inline DeviceTelemetryIngestRequest telemetry_empty_lists() {
  DeviceTelemetryIngestRequest r = telemetry_sparse();
  r.network_addresses.emplace();
  r.gpio_pins.emplace();
  r.provider_catalogs.emplace();
  r.latest_update = summary_sparse();
  r.provider_sync_state = provider_sync_sparse();
  return r;
}

// The largest 32-bit sequence number is paired with the awkward text. chunk_empty below pairs
// empty content with -1.
inline StreamGatewayTurnChunkRequest chunk() { return {kAwkwardText, 2147483647, true}; }
inline StreamGatewayTurnChunkRequest chunk_empty() { return {"", -1, false}; }

inline CompleteGatewayTurnGeneratedFile file_full() {
  // byteCount takes the largest 64-bit unsigned value, which the writer prints in full digits.
  return {".yelt_me_data/Sessions/s1/report.md", std::string("text/markdown"),
          std::uint64_t{18446744073709551615ULL}};
}
inline CompleteGatewayTurnGeneratedFile file_sparse() { return {"a/b", std::nullopt, std::nullopt}; }
// An empty content type and a zero byte count are present values. They must not collapse into the
// absent ones of file_sparse.
inline CompleteGatewayTurnGeneratedFile file_zero_bytes() { return {"empty.txt", std::string(""), 0}; }

inline CompleteGatewayTurnRequest completion_full() {
  return {"Ostrel is waiting for permission. Run ID: run-1",
          true,
          {file_full(), file_sparse(), file_zero_bytes()},
          std::string("run-1"),
          std::string(kAwkwardText),
          {"allow", "deny"}};
}
inline CompleteGatewayTurnRequest completion_failure() {
  // Default construction leaves the files, the approval prompt and the choices empty or absent.
  // Only content and isFinal are written.
  CompleteGatewayTurnRequest r;
  r.content = "Ostrel could not complete this turn on the device. boom";
  r.is_final = true;
  return r;
}

inline DeviceJobUpdateRequest job_update_full() {
  return {"succeeded", 100, kAwkwardText, std::string("sess-9")};
}
// A negative progress, an empty summary and no session. The session key is left out, while the
// empty summary is kept.
inline DeviceJobUpdateRequest job_update_sparse() { return {"failed", -5, "", std::nullopt}; }

inline SupportBundleIngestRequest bundle_full() {
  // artifactJson holds a JSON document as text. Its quotes, newlines and backslashes are escaped
  // inside one string.
  return {std::string("job-1"), std::string("support-bundle.json"), std::string("application/json"),
          "{\n  \"device\": \"dev\\\\1\"\n}"};
}
// All three optional texts are absent. This record writes them as null rather than leaving them
// out.
inline SupportBundleIngestRequest bundle_sparse() { return {std::nullopt, std::nullopt, std::nullopt, ""}; }

}  // namespace ov::cloud_messages::samples

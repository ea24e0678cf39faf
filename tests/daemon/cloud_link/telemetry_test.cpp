/*
 * Runs build_telemetry_request end to end against a temporary directory. A Probe fixture points
 * every file probe under that root, fixes the processor count and network inventory with lambdas,
 * and starts from a healthy snapshot. Each test then writes probe files or an executable script,
 * adjusts the snapshot or bootstrap state, builds the record, and compares either its fields or
 * its compact JSON text. The last test covers loading the update status file that feeds the
 * optional latest-update section.
 */
#include "daemon/cloud_link/telemetry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/json/record.hpp"
#include "support/temp_dir.hpp"

namespace ov::cloud_link {
namespace {

// Creates missing parent directories first so probe paths deep under the temporary root can be
// written. The stream is a temporary, so it is flushed and closed before chmod runs. A mode of
// 0755 makes a script executable.
void write_probe_file(const std::filesystem::path& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// Keeps the temporary directory in the same object as the probes, so every path the probes read
// lives only as long as one test.
struct Probe {
  ov::test::TempDir dir;
  TelemetryProbes probes;
  BootstrapState bootstrap;
  health::RuntimeHealthSnapshot snapshot;

  Probe() {
    // Redirects file probes such as sys/class/thermal/thermal_zone0/temp and proc/uptime under the
    // temporary directory, as the second test's paths show.
    probes.root = dir.path();
    probes.gpioinfo_program = (dir.path() / "bin/gpioinfo").string();
    // A fixed count of 2 processors, so the load of 3.0 set in the second test gives 150 percent,
    // clamped to 100.
    probes.available_processors = [] { return std::uint64_t{2}; };
    // Inventory lambdas that report nothing keep the host's own interfaces out of the record, so
    // the first test sees a null localAddress.
    probes.inventory.list_interfaces = [] { return std::optional<std::vector<InterfaceAddress>>(); };
    probes.inventory.kernel_source_address = [] { return std::optional<InterfaceAddress>(); };
    snapshot.overall = health::RuntimeOverall::Healthy;
  }

  cloud_messages::DeviceTelemetryIngestRequest build(const TelemetryInputs& in) { return build_telemetry_request(in, probes); }
  // Gives device name "box", the bootstrap state, gateway count 2 and the snapshot. The remaining
  // members keep their defaults, which leave latestUpdate and the provider sections out of the
  // first test's JSON.
  TelemetryInputs inputs() { return TelemetryInputs{"box", bootstrap, 2, snapshot}; }
};

// With no probe files, no GPIO tool and zero resources, every percentage and the temperature are
// 0. The compact JSON also shows that uptime and gpioPins are left out, while localAddress is
// written as null.
TEST(TelemetryTest, NothingReadableGivesTheDefaultsAndTheEightAlwaysKeys) {
  Probe p;
  auto record = p.build(p.inputs());
  EXPECT_EQ(json::to_compact(record),
            "{\"cpuPercent\":0,\"memoryPercent\":0,\"diskPercent\":0,\"temperatureCelsius\":0,\"health\":\"healthy\","
            "\"deviceName\":\"box\",\"firmwareVersion\":\"0.1.0\",\"ostrelVersion\":\"unknown\",\"gatewayCount\":2,"
            "\"activeAlerts\":0,\"localAddress\":null,\"yeltDataRoot\":\".yelt_me_data\"}");
}

// Expected values: memory 250 free of 1000 gives 75; load 3.0 over 2 processors clamps to 100;
// 45000 millidegrees gives 45; 90061.55 seconds of uptime gives "1d 1h".
TEST(TelemetryTest, LiveProbesFillTheirFields) {
  Probe p;
  write_probe_file(p.dir.path() / "sys/class/thermal/thermal_zone0/temp", "45000\n");
  write_probe_file(p.dir.path() / "proc/uptime", "90061.55 12.0\n");
  // A real child process stands in for the GPIO listing tool.
  write_probe_file(p.probes.gpioinfo_program,
             "#!/bin/bash\n"
             "printf 'gpiochip0 - 2 lines:\\n\\tline   3:      \"GPIO3\"       output active-low consumer=\"led\"\\n'\n"
             "printf '\\tline   4:      \"-\"       input\\n'\n",
             0755);
  // Here a critical overall state gives health "critical" and one active alert, where the healthy
  // default gives 0.
  p.snapshot.overall = health::RuntimeOverall::Critical;
  p.snapshot.resources.load_average_1m = 3.0;
  p.snapshot.resources.memory_total_kib = 1000;
  p.snapshot.resources.memory_available_kib = 250;
  // Disk total is set but available is not, so used_percent receives a missing value and reports
  // 0.
  p.snapshot.resources.disk_total_bytes = 1000;
  p.snapshot.runtime_artifacts.ostrel_version = "Ostrel Agent 1.4.2";
  p.bootstrap.wifi.ip_address = "192.168.4.9";

  auto record = p.build(p.inputs());
  EXPECT_EQ(record.cpu_percent, 100);
  EXPECT_EQ(record.memory_percent, 75);
  EXPECT_EQ(record.disk_percent, 0);  // available unknown
  EXPECT_EQ(record.temperature_celsius, 45);
  EXPECT_EQ(record.health, "critical");
  EXPECT_EQ(record.active_alerts, 1u);
  EXPECT_EQ(record.uptime, "1d 1h");
  EXPECT_EQ(record.ostrel_version, "Ostrel Agent 1.4.2");
  EXPECT_EQ(record.local_address, "192.168.4.9");
  // The script prints two pin lines, but the one named "-" is dropped by the listing parser,
  // leaving one pin.
  ASSERT_TRUE(record.gpio_pins.has_value());
  ASSERT_EQ(record.gpio_pins->size(), 1u);
  EXPECT_EQ((*record.gpio_pins)[0],
            (cloud_messages::DeviceGpioPinState{"gpiochip0", 3, "GPIO3", "output", true, "led"}));
}

// The script prints a header and a pin line, but its exit status of 3 leaves gpio_pins as an empty
// optional rather than a list.
TEST(TelemetryTest, FailingGpioToolGivesNoPins) {
  Probe p;
  write_probe_file(p.probes.gpioinfo_program, "#!/bin/bash\necho 'gpiochip0 - 1 lines:'\necho 'line 1: \"A\" input'\nexit 3\n",
             0755);
  EXPECT_FALSE(p.build(p.inputs()).gpio_pins.has_value());
}

// Only inputs given through their pointers add sections. availableUpdateCount reads 1, matching
// the one component marked available, and the link and notes values of each component are left out
// of the written JSON.
TEST(TelemetryTest, UpdateSummaryAndProviderData) {
  Probe p;
  updates::UpdateStatus status;
  status.checked_at_unix = 1700000000;
  status.status = "update-available";
  status.summary = "Signed manifest. 1 component update is available from the current update manifest.";
  status.manifest_trust = "verified";
  status.signing_key_id = "key-1";
  status.components = {{"ov-daemon", "ov-daemon 0.1.0", "0.2.0", true, "https://x/a", "sha256", "notes"},
                       {"setup-ui", std::nullopt, "3", false, std::nullopt, "missing", std::nullopt}};
  status.warnings = {"w1"};
  cloud_messages::DeviceProviderSyncTelemetry sync;
  std::vector<cloud_messages::DeviceProviderCatalogTelemetry> no_catalogs;

  auto in = p.inputs();
  // The inputs hold raw pointers, so status, sync and no_catalogs must outlive the build call.
  in.update_status = &status;
  in.provider_sync = &sync;
  in.provider_catalogs = &no_catalogs;
  std::string text = json::to_compact(p.build(in));
  EXPECT_NE(text.find("\"latestUpdate\":{\"checkedAtUnix\":1700000000,\"status\":\"update-available\","
                      "\"summary\":\"Signed manifest. 1 component update is available from the current update "
                      "manifest.\",\"availableUpdateCount\":1,\"manifestTrust\":\"verified\",\"signingKeyId\":\"key-1\","
                      "\"components\":[{\"component\":\"ov-daemon\",\"currentVersion\":\"ov-daemon 0.1.0\","
                      "\"latestVersion\":\"0.2.0\",\"available\":true,\"integrity\":\"sha256\"},{\"component\":"
                      "\"setup-ui\",\"currentVersion\":null,\"latestVersion\":\"3\",\"available\":false,\"integrity\":"
                      "\"missing\"}],\"warnings\":[\"w1\"]}"),
            std::string::npos)
      << text;
  // An empty sync record and an empty catalog list are still written, as an empty providers array
  // and an empty array.
  EXPECT_NE(text.find("\"providerSyncState\":{\"providers\":[]},\"providerCatalogs\":[]}"), std::string::npos) << text;
}

// A missing file is a success holding no status. A readable file keeps its known keys, ignores
// "extra" and fills defaults such as manifest_trust "unknown". Truncated JSON is an error whose
// variant is a JsonError.
TEST(TelemetryTest, UpdateStatusFileReading) {
  ov::test::TempDir dir;
  auto path = dir.path() / "update-status.json";
  auto missing = updates::load_update_status(path);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  write_probe_file(path, "{\"version\":7,\"checked_at_unix\":5,\"status\":\"current\",\"summary\":\"s\",\"extra\":1,"
                   "\"components\":[{\"component\":\"c\",\"available\":false,\"integrity\":\"missing\"}]}");
  auto loaded = updates::load_update_status(path);
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_TRUE(loaded->has_value());
  // The file says version 7, but the loaded status reports 1.
  EXPECT_EQ((*loaded)->version, 1);
  EXPECT_EQ((*loaded)->manifest_trust, "unknown");
  EXPECT_EQ((*loaded)->components.size(), 1u);

  write_probe_file(path, "{\"version\":1,");
  auto bad = updates::load_update_status(path);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(std::holds_alternative<json::JsonError>(bad.error().variant()));
}

}  // namespace
}  // namespace ov::cloud_link

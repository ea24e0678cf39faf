// The main loop's ticks with the live steps, talking to the loopback fake cloud.
#include <gtest/gtest.h>

#include <fstream>

#include "common/log.hpp"
#include "daemon/loop/work_loop.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_systemctl.hpp"
#include "support/temp_dir.hpp"

namespace ov::loop {
namespace {

// Runs two real ticks against FakeCloud. The first registers the device and syncs without a device
// credential, the second syncs using one, and registration is asked for only once.
TEST(SyncLoopTest, TicksRegisterThenUploadAndLogTheSyncEvent) {
  ov::test::TempDir dir;
  ov::test::FakeCloud cloud;
  ov::test::FakeSystemctl systemctl(dir.path());
  // The loop reads this bootstrap state through config.state_path; it describes a connected device
  // whose setup is complete.
  std::ofstream(dir.path() / "bootstrap-state.json")
      << "{\"version\":1,\"device\":{\"hostname\":\"box\",\"hardware_model\":\"pi5\",\"serial_number\":\"SN\","
         "\"primary_mac\":null,\"supported\":true},\"provisioning\":\"connected\",\"wifi\":{\"ssid\":null,"
         "\"hidden\":false,\"country\":null,\"ip_address\":null,\"last_error\":null},\"setup_complete\":true,"
         "\"created_at_unix\":1,\"updated_at_unix\":2}";

  RuntimeDaemonConfig config;
  // Keeps every configured path inside the temporary directory.
  auto in_dir = [&](const char* name) { return (dir.path() / name).string(); };
  config.state_path = in_dir("bootstrap-state.json");
  config.history_path = in_dir("runtime/health-history.json");
  config.update_status_path = in_dir("runtime/update-status.json");
  config.setup_root = in_dir("setup");
  config.state_root = in_dir("state-root");
  config.systemctl_bin = systemctl.program();
  config.ostrel_cli_path = in_dir("bin/ostrel");
  CloudSyncConfig cloud_config;
  cloud_config.api_base_url = cloud.base_url();
  cloud_config.prototype_access_key = "test-access-key";
  cloud_config.bridge_state_path = in_dir("runtime/cloud-bridge-state.json");
  cloud_config.outbox_path = in_dir("runtime/cloud-outbox.json");
  config.cloud = cloud_config;

  WorkLoopSteps steps = WorkLoopSteps::live();
  // The no-op spawn drops the shell and file bridge bodies, so only tick work reaches the fake
  // cloud.
  steps.spawn = [](std::function<void()>) {};  // no bridge threads in this test
  std::vector<std::string> lines;
  log::set_writer([&](std::string_view line) { lines.emplace_back(line); });
  // The same parameters that work_loop_test logs as a 15 second tick interval, a 60 second health
  // write cadence and a history write every 4 ticks.
  MainLoop loop(config, LoopParameters{15, 60, 4}, steps);
  loop.run_tick();
  loop.run_tick();
  // Clears the writer before lines goes out of scope, since the lambda captures it by reference.
  log::set_writer({});

  std::vector<std::string> synced;
  for (const auto& l : lines) {
    if (l.find("synced daemon runtime state to yelt Cloud") != std::string::npos) synced.push_back(l);
  }
  // One sync line is expected per tick.
  ASSERT_EQ(synced.size(), 2u);
  EXPECT_NE(synced[0].find("device_id=device-1"), std::string::npos);
  EXPECT_NE(synced[0].find("used_device_credential=false"), std::string::npos);
  EXPECT_NE(synced[1].find("pending_outbox_entries=0 used_device_credential=true"), std::string::npos);
  // Both ticks ran, yet registration was requested once and the telemetry path was hit once.
  EXPECT_EQ(cloud.count("/api/v1/devices/register"), 1u);
  EXPECT_EQ(cloud.count(cloud.device_path("/telemetry")), 1u);
}

}  // namespace
}  // namespace ov::loop

/*
 * Checks how one systemctl unit query becomes a ServiceHealth and how the full collector walks the
 * configured monitors. Per-case fake scripts for is-active show where the state text comes from
 * and how ok and detail follow from it, while is-enabled always answers "enabled". The collector
 * tests pin the call order and the texts left behind when the program cannot run.
 */
#include "daemon/health/services.hpp"

#include <gtest/gtest.h>

#include "support/fake_systemctl.hpp"
#include "support/temp_dir.hpp"

namespace ov::health {
namespace {

TEST(ServicesTest, StateTextsAndDetails) {
  ov::test::TempDir dir;
  ov::test::FakeSystemctl fake(dir.path());
  struct Case {
    const char* fragment;  // for is-active
    ServiceMonitor monitor;
    const char* state;
    bool ok;
    const char* detail;
  };
  // The state is the trimmed stdout ("active\n\n" gives "active"), else stderr when stdout is
  // empty, else exit-N. Exit 3 does not stop stdout being used. ok needs exactly "active", so
  // "Active" and "active now" fail. The detail reads "<label> is active." when ok; otherwise it
  // uses the required or optional wording with the state quoted.
  const Case cases[] = {
      {"echo active; exit 0", {"nginx.service", "Nginx", true, true}, "active", true, "Nginx is active."},
      {"printf 'active\\n\\n'; exit 0", {"a.service", "A", true, true}, "active", true, "A is active."},
      {"echo activating; exit 3", {"yelt-ostrel-local-api.service", "Local setup API", true, true}, "activating", false,
       "Local setup API is required but reported 'activating'."},
      {"echo inactive; exit 3", {"yelt-ostrel-ble.service", "BLE onboarding", false, true}, "inactive", false,
       "BLE onboarding reported 'inactive'."},
      {"echo Active; exit 0", {"b.service", "B", false, true}, "Active", false, "B reported 'Active'."},
      {"echo 'active now'; exit 0", {"c.service", "C", false, true}, "active now", false, "C reported 'active now'."},
      {"echo 'Failed to connect to bus' >&2; exit 1", {"d.service", "D", false, true}, "Failed to connect to bus", false,
       "D reported 'Failed to connect to bus'."},
      {"exit 4", {"e.service", "E", true, false}, "exit-4", false, "E is required but reported 'exit-4'."},
  };
  for (const auto& c : cases) {
    fake.on("is-active", c.monitor.unit, c.fragment);
    fake.on("is-enabled", c.monitor.unit, "echo enabled; exit 0");
    auto h = collect_single_service_health(fake.program(), c.monitor);
    EXPECT_EQ(h, (ServiceHealth{c.monitor.unit, c.monitor.label, c.monitor.required, c.monitor.auto_recover, c.state,
                                "enabled", c.ok, c.detail}))
        << c.fragment;
  }
}

TEST(ServicesTest, OneQueryAtATimeInMonitorOrder) {
  ov::test::TempDir dir;
  ov::test::FakeSystemctl fake(dir.path());
  RuntimeDaemonConfig config;
  config.systemctl_bin = fake.program();
  // The default config holds five monitors. They are queried strictly one at a time, is-active
  // then is-enabled for each unit, in monitor order.
  auto all = collect_service_health(config);
  ASSERT_EQ(all.size(), 5u);
  std::vector<std::string> expected;
  for (const auto& m : config.service_monitors) {
    expected.push_back("is-active " + m.unit);
    expected.push_back("is-enabled " + m.unit);
  }
  EXPECT_EQ(fake.calls(), expected);
  EXPECT_EQ(all[3].detail, "Nginx is active.");
  // Empty output with exit 0 becomes the text exit-0.
  EXPECT_EQ(all[3].enabled_state, "exit-0");  // the fake says nothing for is-enabled
}

TEST(ServicesTest, MissingProgramLeavesErrorTexts) {
  ov::test::TempDir dir;
  RuntimeDaemonConfig config;
  config.systemctl_bin = (dir.path() / "missing").string();
  auto all = collect_service_health(config);
  ASSERT_EQ(all.size(), 5u);
  const std::string prefix = "unable to run " + config.systemctl_bin + ": ";
  for (const auto& h : all) {
    EXPECT_FALSE(h.ok);
    // Both state texts carry the runner's error, and no unit is ok.
    EXPECT_EQ(h.active_state.rfind(prefix, 0), 0u) << h.active_state;
    EXPECT_EQ(h.enabled_state.rfind(prefix, 0), 0u) << h.enabled_state;
  }
}

}  // namespace
}  // namespace ov::health

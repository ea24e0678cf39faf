// Every action kind through the dispatch: its label, the commands it runs and its summary or
// error text. Kinds whose bodies live elsewhere are covered by their own tests.
#include "daemon/jobs/dispatch.hpp"

#include <gtest/gtest.h>

#include "job_world.hpp"

namespace ov::jobs {
namespace {

using test_world::JobWorld;
using Args = std::vector<std::string>;

struct KindCase {
  std::string kind;
  std::string label;
  // "succeeded: <summary>", "failed: <summary>" or "error: <display text>".
  std::string result;
  Args systemctl_calls;
  // The systemd-run arguments from the 7th on (the first six are the unit and its timing).
  std::optional<Args> systemd_run_tail;
};

std::string describe(const DResult<CloudJobExecution>& r) {
  if (!r) return "error: " + r.error().display();
  return r->state + ": " + r->summary;
}

TEST(DispatchTest, EveryKindHasItsLabelCommandsAndSummary) {
  ::unsetenv("YELT_OSTREL_GATEWAY_SERVICE_UNIT_PATH");
  ::unsetenv("YELT_OSTREL_CLI_BIN_PATH");
  const std::string gw = "yelt-ostrel-gateway.service";
  const std::string ble = "yelt-ostrel-ble.service";
  const std::vector<KindCase> cases = {
      {"restart-ble", "Restart BLE onboarding", "succeeded: BLE onboarding restarted on kiosk.", {"restart " + ble}, {}},
      {"restart-nginx", "Restart Nginx", "succeeded: Nginx restarted on kiosk.", {"restart nginx.service"}, {}},
      {"restart-avahi", "Restart local discovery", "succeeded: Local discovery restarted on kiosk.",
       {"restart avahi-daemon.service"}, {}},
      {"restart-gateway", "Restart gateway", "succeeded: Gateway restarted on kiosk.", {"restart " + gw}, {}},
      {"restart-ostrel", "Restart Ostrel", "succeeded: Ostrel restarted on kiosk.", {"restart " + gw}, {}},
      {"restart-local-api", "Restart local API", "succeeded: Local API restarted on kiosk.",
       {"restart yelt-ostrel-local-api.service"}, {}},
      {"restart-daemon", "Restart daemon", "succeeded: Runtime daemon restart scheduled on kiosk.", {},
       Args{"SYSTEMCTL", "restart", "yelt-ostrel-daemon.service"}},
      {"reboot-device", "Reboot device", "succeeded: Device reboot scheduled on kiosk.", {}, Args{"SYSTEMCTL", "reboot"}},
      {"runtime-cleanup", "Runtime cleanup",
       "succeeded: Runtime cleanup scheduled on kiosk; staged configuration is preserved.", {},
       Args{"DAEMON", "--runtime-cleanup-handoff", "--systemctl-bin", "SYSTEMCTL", "--history-path", "HISTORY",
            "--update-status-path", "STATUS", "--setup-root", "SETUP"}},
      {"apply-updates", "Apply updates", "error: apply-updates is not available in this build", {}, {}},
      {"compile-agent", "Compile agent", "error: compile-agent job payload was missing", {}, {}},
      {"compile-application", "Build app", "error: compile-application job payload was missing", {}, {}},
      {"clear-staged-config", "Clear staged config",
       "succeeded: Staged configuration and install progress cleared on kiosk.", {}, {}},
      {"configure-ssh-access", "Install SSH key", "error: configure-ssh-access job payload was missing", {}, {}},
      {"revoke-ssh-access", "Remove SSH key", "succeeded: Managed SSH key removed from yelt on kiosk.", {}, {}},
      {"factory-reset-device", "Factory reset device",
       "succeeded: Factory reset started on kiosk; BLE onboarding is open while network access is preserved.",
       {"stop " + ble, "reset-failed " + ble, "start " + ble}, {}},
      {"sync-provider-config", "Remote action", "error: sync-provider-config is not available in this build", {}, {}},
      {"create-ostrel-session", "Create Ostrel session",
       "error: create-ostrel-session is not available in this build", {}, {}},
      {"repair-runtime-access", "Repair runtime access",
       "error: managed Ostrel runtime binary is unavailable; rerun provisioning before repairing runtime access", {},
       {}},
      {"refresh-mcp-credential", "Refresh MCP configuration",
       "error: refresh-mcp-credential job payload was missing", {}, {}},
      {"collect-support-bundle", "Collect bundle", "succeeded: Support bundle collected from kiosk.", {}, {}},
      {"restart-nginx ", "Remote action", "failed: Remote action failed on kiosk.", {}, {}},
      {"Restart-Nginx", "Remote action", "failed: Remote action failed on kiosk.", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    JobWorld w;
    // The onboarding service writes the state again once it is started.
    w.systemctl.on("start", "yelt-ostrel-ble.service",
                   "cp '" + w.context.state_path + ".keep' '" + w.context.state_path + "'; exit 0");
    std::filesystem::copy_file(w.context.state_path, w.context.state_path + ".keep");
    const auto bootstrap = load_state(w.context.state_path).value().value();
    cloud_messages::CloudRemoteJob job;
    job.id = "job-1";
    job.action_kind = c.kind;
    auto r = execute_cloud_job_locally(w.context, bootstrap, nullptr, w.bridge(), job, "kiosk");

    EXPECT_EQ(action_label(c.kind), c.label);
    EXPECT_EQ(describe(r), c.result);
    if (r) {
      EXPECT_EQ(r->progress_percent, 100);
      EXPECT_EQ(r->ostrel_session_id, std::nullopt);
      EXPECT_EQ(r->support_bundle.has_value(), c.kind == "collect-support-bundle");
    }
    EXPECT_EQ(w.systemctl.calls(), c.systemctl_calls);
    const auto runs = w.systemd_run.calls();
    if (!c.systemd_run_tail) {
      EXPECT_TRUE(runs.empty());
      continue;
    }
    ASSERT_EQ(runs.size(), 1u);
    Args tail;
    for (std::string arg : *c.systemd_run_tail) {
      if (arg == "SYSTEMCTL") arg = w.context.systemctl_bin;
      if (arg == "DAEMON") arg = w.context.daemon_binary_path;
      if (arg == "HISTORY") arg = w.context.history_path;
      if (arg == "STATUS") arg = w.context.update_status_path;
      if (arg == "SETUP") arg = w.context.setup_root;
      tail.push_back(arg);
    }
    ASSERT_GE(runs[0].size(), 6u);
    EXPECT_EQ(Args(runs[0].begin() + 6, runs[0].end()), tail);
  }
}

TEST(DispatchTest, ARefusedCommandIsAnErrorWithTheRunnersText) {
  JobWorld w;
  w.systemctl.on("restart", "yelt-ostrel-gateway.service", "echo 'Unit not found.' >&2; exit 5");
  w.systemd_run.fail("Failed to start transient service unit", 1);
  const auto bootstrap = load_state(w.context.state_path).value().value();
  cloud_messages::CloudRemoteJob job;
  for (const char* kind : {"restart-ostrel", "restart-daemon", "reboot-device", "runtime-cleanup"}) {
    job.action_kind = kind;
    auto r = execute_cloud_job_locally(w.context, bootstrap, nullptr, w.bridge(), job, "kiosk");
    ASSERT_FALSE(r.ok()) << kind;
    EXPECT_EQ(r.error().diagnostic(), std::string(kind) == "restart-ostrel"
                                          ? "Message(\"Unit not found.\")"
                                          : "Message(\"Failed to start transient service unit\")")
        << kind;
  }
}

}  // namespace
}  // namespace ov::jobs

// Every action kind through the dispatch: its label, the commands it runs and its summary or
// error text. Kinds whose bodies live elsewhere are covered by their own tests.
#include "daemon/jobs/dispatch.hpp"

#include <gtest/gtest.h>

#include "job_world.hpp"

namespace ov::jobs {
namespace {

using test_world::JobWorld;
using Args = std::vector<std::string>;

// systemctl_calls holds one "verb unit" string for each systemctl call, in order, and is empty
// when the kind runs none.
struct KindCase {
  std::string kind;
  std::string label;
  // "succeeded: <summary>", "failed: <summary>" or "error: <display text>".
  std::string result;
  Args systemctl_calls;
  // The systemd-run arguments from the 7th on (the first six are the unit and its timing).
  std::optional<Args> systemd_run_tail;
};

// The result is flattened to a single string, either the error's display text or "state: summary",
// so one comparison covers both outcomes.
std::string describe(const DResult<CloudJobExecution>& r) {
  if (!r) return "error: " + r.error().display();
  return r->state + ": " + r->summary;
}

TEST(DispatchTest, EveryKindHasItsLabelCommandsAndSummary) {
  ::unsetenv("YELT_OSTREL_GATEWAY_SERVICE_UNIT_PATH");
  ::unsetenv("YELT_OSTREL_CLI_BIN_PATH");
  const std::string gw = "yelt-ostrel-gateway.service";
  const std::string ble = "yelt-ostrel-ble.service";
  // restart-gateway and restart-ostrel both restart the gateway unit, and restart-daemon,
  // reboot-device and runtime-cleanup are scheduled through systemd-run instead of systemctl. A
  // kind with a trailing space or different case is not recognized, so it gets the generic label
  // and a failed summary.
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
      {"check-for-updates", "Check updates", "succeeded: No update manifest is configured for kiosk.", {}, {}},
      {"apply-updates", "Apply updates", "failed: Cannot apply updates on kiosk without a configured manifest.", {}, {}},
      {"compile-agent", "Compile agent", "error: compile-agent job payload was missing", {}, {}},
      {"compile-application", "Build app", "error: compile-application job payload was missing", {}, {}},
      {"clear-staged-config", "Clear staged config",
       "succeeded: Staged configuration and install progress cleared on kiosk.", {}, {}},
      {"configure-ssh-access", "Install SSH key", "error: configure-ssh-access job payload was missing", {}, {}},
      {"revoke-ssh-access", "Remove SSH key", "succeeded: Managed SSH key removed from yelt on kiosk.", {}, {}},
      {"factory-reset-device", "Factory reset device",
       "succeeded: Factory reset started on kiosk; BLE onboarding is open while network access is preserved.",
       {"stop " + ble, "reset-failed " + ble, "start " + ble}, {}},
      {"sync-provider-config", "Remote action", "error: sync-provider-config job payload was missing", {}, {}},
      // The world has no agent program: the chat turn's own text, naming the temp path.
      {"create-ostrel-session", "Create Ostrel session", "error: Ostrel CLI executable not found at '", {}, {}},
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
    // A fresh world for each row keeps recorded calls and state from leaking between kinds.
    JobWorld w;
    // The onboarding service writes the state again once it is started.
    w.systemctl.on("start", "yelt-ostrel-ble.service",
                   "cp '" + w.context.state_path + ".keep' '" + w.context.state_path + "'; exit 0");
    // The copy is taken before any job runs, so the fake onboarding service restores the untouched
    // bootstrap state.
    std::filesystem::copy_file(w.context.state_path, w.context.state_path + ".keep");
    // load_state yields a result holding an optional, so the two value() calls require the state
    // file to exist and read cleanly.
    const auto bootstrap = load_state(w.context.state_path).value().value();
    cloud_messages::CloudRemoteJob job;
    job.id = "job-1";
    job.action_kind = c.kind;
    auto r = execute_cloud_job_locally(w.context, bootstrap, nullptr, w.bridge(), job, "kiosk");

    EXPECT_EQ(action_label(c.kind), c.label);
    if (c.kind == "create-ostrel-session") {
      // Only a prefix is checked, because the message goes on with a temporary path that changes
      // from run to run.
      EXPECT_TRUE(describe(r).starts_with(c.result)) << describe(r);
    } else {
      EXPECT_EQ(describe(r), c.result);
    }
    // Every successful kind reports 100 percent and no session id, and only collect-support-bundle
    // carries a bundle.
    if (r) {
      EXPECT_EQ(r->progress_percent, 100);
      EXPECT_EQ(r->ostrel_session_id, std::nullopt);
      EXPECT_EQ(r->support_bundle.has_value(), c.kind == "collect-support-bundle");
    }
    EXPECT_EQ(w.systemctl.calls(), c.systemctl_calls);
    const auto runs = w.systemd_run.calls();
    // A row without a tail asserts that systemd-run was never called.
    if (!c.systemd_run_tail) {
      EXPECT_TRUE(runs.empty());
      continue;
    }
    ASSERT_EQ(runs.size(), 1u);
    Args tail;
    for (std::string arg : *c.systemd_run_tail) {
      // The placeholders are replaced with the world's own paths, so the table stays the same
      // whatever temporary folder a world uses.
      if (arg == "SYSTEMCTL") arg = w.context.systemctl_bin;
      if (arg == "DAEMON") arg = w.context.daemon_binary_path;
      if (arg == "HISTORY") arg = w.context.history_path;
      if (arg == "STATUS") arg = w.context.update_status_path;
      if (arg == "SETUP") arg = w.context.setup_root;
      tail.push_back(arg);
    }
    // This guard makes sure the iterator arithmetic below stays within the recorded arguments.
    ASSERT_GE(runs[0].size(), 6u);
    EXPECT_EQ(Args(runs[0].begin() + 6, runs[0].end()), tail);
  }
}

// In every case the sync is followed by exactly one gateway restart, including when no provider
// remains and when the restart is refused.
TEST(DispatchTest, ProviderSyncRestartsTheGatewayAfterTheSync) {
  struct Case {
    std::string name;
    std::string providers;  // the payload's providers array, "{URL}" standing for the fake cloud
    bool restart_fails;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"two providers, one catalog refreshed",
       R"([{"kind":"openai","settings":{"base_url":"{URL}/v1"},"secrets":{"api_key":"sk-1"},"defaultModel":"gpt-4o"},)"
       R"({"kind":"ollama","settings":{"base_url":"{URL}/o"},"secrets":{},"defaultModel":""}])",
       false,
       "succeeded: Provider configuration synced on kiosk; 2 provider configuration(s) materialized and 1 catalog "
       "refresh(es) completed."},
      {"no provider left", "[]", false,
       "succeeded: Provider configuration cleared on kiosk; the managed gateway was restarted with no synced "
       "providers."},
      {"gateway restart refused", "[]", true, "error: Unit yelt-ostrel-gateway.service not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobWorld w;
    // Only the first provider's model list answers; both endpoints of the second return 500, which
    // gives "2 provider configuration(s)" but only "1 catalog refresh(es)".
    w.cloud.set_reply("/v1/models", {200, R"({"data":[{"id":"gpt-4o"}]})"});
    w.cloud.set_reply("/o/api/tags", {500, "down"});
    w.cloud.set_reply("/o/models", {500, "down"});
    if (c.restart_fails) {
      w.systemctl.on("restart", "yelt-ostrel-gateway.service",
                     "echo 'Unit yelt-ostrel-gateway.service not found.' >&2; exit 5");
    }
    std::string providers = c.providers;
    // Each pass replaces the first "{URL}" (5 characters) with the fake cloud's base URL;
    // searching again from the start ends because the URL contains no placeholder.
    for (auto at = providers.find("{URL}"); at != std::string::npos; at = providers.find("{URL}")) {
      providers.replace(at, 5, w.cloud.base_url());
    }
    cloud_messages::CloudRemoteJob job;
    job.action_kind = "sync-provider-config";
    // value() requires the assembled text to parse, so a broken providers string fails here rather
    // than inside the job.
    job.payload = json::from_text<json::Value>(R"({"selectedProvider":"","selectedModel":"","providers":)" +
                                               providers + "}")
                      .value();
    const auto bootstrap = load_state(w.context.state_path).value().value();
    auto r = execute_cloud_job_locally(w.context, bootstrap, nullptr, w.bridge(), job, "kiosk");
    EXPECT_EQ(describe(r), c.result);
    // In the refused case the error text is the unit's standard error, yet the single restart call
    // is still recorded.
    EXPECT_EQ(w.systemctl.calls(), (Args{"restart yelt-ostrel-gateway.service"}));
  }
}

TEST(DispatchTest, ARefusedCommandIsAnErrorWithTheRunnersText) {
  JobWorld w;
  // restart-ostrel goes through systemctl and takes this refusal, while the other three kinds go
  // through systemd-run and meet its failure.
  w.systemctl.on("restart", "yelt-ostrel-gateway.service", "echo 'Unit not found.' >&2; exit 5");
  w.systemd_run.fail("Failed to start transient service unit", 1);
  const auto bootstrap = load_state(w.context.state_path).value().value();
  cloud_messages::CloudRemoteJob job;
  // The same job object is reused and only its kind changes; the diagnostic wraps the runner's
  // standard error text in Message(...).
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

/*
 * Checks the auto-recovery pass against a fake systemctl that records every call. A fixture builds
 * snapshots of healthy or unhealthy units and keeps one attempts map across calls, so a test can
 * step the snapshot time to exercise the cooldown. For a failing unit that allows recovery, the
 * pass runs reset-failed, restart and is-active in that order, and files the unit under restarted,
 * skipped or failed. A failed reset ends the attempt before restart, and the gateway unit also
 * waits for setup to be complete.
 */
#include "daemon/health/recovery.hpp"

#include <gtest/gtest.h>

#include "support/fake_systemctl.hpp"
#include "support/temp_dir.hpp"

namespace ov::health {
namespace {

const std::string kApi = "yelt-ostrel-local-api.service";
const std::string kBle = "yelt-ostrel-ble.service";
const std::string kGateway = "yelt-ostrel-gateway.service";

class RecoveryTest : public ::testing::Test {
 protected:
  // dir is declared before fake, so the temporary directory exists before the fake systemctl is
  // created inside it. The config then points at the fake program.
  RecoveryTest() : fake(dir.path()) { config.systemctl_bin = fake.program(); }

  // Every unit is required and allows auto-recovery, with empty state texts and only ok varying. A
  // setup_complete of nullopt gives an absent bootstrap rather than an incomplete one.
  RuntimeHealthSnapshot snapshot(std::uint64_t at, std::vector<std::pair<std::string, bool>> units,
                                 std::optional<bool> setup_complete = true) {
    RuntimeHealthSnapshot s;
    s.generated_at_unix = at;
    s.bootstrap = setup_complete ? BootstrapRuntimeSnapshot{true, ProvisioningStage::connected, setup_complete, 1}
                                 : BootstrapRuntimeSnapshot{};
    for (auto& [unit, ok] : units) s.services.push_back(ServiceHealth{unit, unit, true, true, "", "", ok, ""});
    return s;
  }

  ov::test::TempDir dir;
  ov::test::FakeSystemctl fake;
  RuntimeDaemonConfig config;
  // Maps each unit to the generated_at time of its last attempt. It persists across calls within a
  // test, and the cooldown reads it.
  AutoRecoveryAttempts attempts;
};

TEST_F(RecoveryTest, HealthySnapshotDoesNothing) {
  auto out = attempt_auto_recovery(config, snapshot(100, {{kApi, true}, {kBle, true}}), attempts);
  EXPECT_EQ(out, AutoRecoveryOutcome{});
  EXPECT_TRUE(attempts.empty());
  // No attempt is recorded and no command runs.
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(RecoveryTest, UnitWithoutAutoRecoverIsLeftAlone) {
  auto s = snapshot(100, {{kApi, false}});
  s.services[0].auto_recover = false;
  EXPECT_EQ(attempt_auto_recovery(config, s, attempts), AutoRecoveryOutcome{});
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(RecoveryTest, RestartsOnceThenWaitsOutTheCooldown) {
  const std::uint64_t t = 1000;
  auto out = attempt_auto_recovery(config, snapshot(t, {{kApi, false}}), attempts);
  EXPECT_EQ(out.restarted, std::vector<std::string>{kApi});
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"reset-failed " + kApi, "restart " + kApi, "is-active " + kApi}));
  // The recorded attempt time is the snapshot's generated_at, not wall-clock time.
  EXPECT_EQ(attempts.at(kApi), t);

  fake.clear_calls();
  out = attempt_auto_recovery(config, snapshot(t + 15, {{kApi, false}}), attempts);
  // Fifteen seconds later the unit is skipped. A skip runs nothing and leaves the recorded time
  // unchanged.
  EXPECT_EQ(out.skipped, std::vector<std::string>{kApi + " is still within the auto-recovery cooldown window"});
  EXPECT_TRUE(out.restarted.empty());
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_EQ(attempts.at(kApi), t);

  out = attempt_auto_recovery(config, snapshot(t + 299, {{kApi, false}}), attempts);
  EXPECT_EQ(out.skipped.size(), 1u);

  // With t = 1000, t + 299 is still inside the window. At t + 300 an elapsed 300 seconds reopens
  // it, and the new attempt time replaces the old one.
  out = attempt_auto_recovery(config, snapshot(t + 300, {{kApi, false}}), attempts);
  EXPECT_EQ(out.restarted, std::vector<std::string>{kApi});
  EXPECT_EQ(attempts.at(kApi), t + 300);
}

TEST_F(RecoveryTest, ClockSetBackCountsAsNoTimeElapsed) {
  attempts[kApi] = 5000;
  // Now (4000) is before the recorded 5000, and elapsed time is taken as zero rather than
  // wrapping. The unit therefore stays in cooldown and the record keeps 5000.
  auto out = attempt_auto_recovery(config, snapshot(4000, {{kApi, false}}), attempts);
  EXPECT_EQ(out.skipped, std::vector<std::string>{kApi + " is still within the auto-recovery cooldown window"});
  EXPECT_EQ(attempts.at(kApi), 5000u);
}

TEST_F(RecoveryTest, GatewayWaitsForSetup) {
  const std::string text = kGateway + " skipped auto-recovery because setup is not complete";
  // Both setup false and an absent bootstrap block the gateway, and neither case records an
  // attempt.
  for (std::optional<bool> setup : {std::optional<bool>(false), std::optional<bool>()}) {
    auto out = attempt_auto_recovery(config, snapshot(100, {{kGateway, false}}, setup), attempts);
    EXPECT_EQ(out.skipped, std::vector<std::string>{text});
  }
  EXPECT_TRUE(attempts.empty());
  EXPECT_TRUE(fake.calls().empty());
  auto out = attempt_auto_recovery(config, snapshot(130, {{kGateway, false}}, true), attempts);
  EXPECT_EQ(out.restarted, std::vector<std::string>{kGateway});
}

TEST_F(RecoveryTest, FailedResetStopsBeforeRestart) {
  // The fake's stderr line becomes the failure message.
  fake.on("reset-failed", kApi, "echo 'Unit " + kApi + " not loaded.' >&2; exit 1");
  auto out = attempt_auto_recovery(config, snapshot(100, {{kApi, false}}), attempts);
  EXPECT_EQ(out.failed, std::vector<std::string>{kApi + " auto-recovery failed: Unit " + kApi + " not loaded."});
  EXPECT_EQ(fake.calls(), std::vector<std::string>{"reset-failed " + kApi});
  // The attempt is recorded at the snapshot time even though it failed, so the cooldown also holds
  // back a unit whose recovery failed.
  EXPECT_EQ(attempts.at(kApi), 100u);
}

TEST_F(RecoveryTest, FailedRestartAndWrongActiveState) {
  fake.on("restart", kApi, "echo 'Job for unit failed.' >&2; exit 1");
  // is-active exits 0 but prints "reloading", and any text other than "active" fails verification.
  fake.on("is-active", kBle, "echo reloading; exit 0");
  auto out = attempt_auto_recovery(config, snapshot(100, {{kApi, false}, {kBle, false}}), attempts);
  EXPECT_EQ(out.failed, (std::vector<std::string>{
                            kApi + " auto-recovery failed: Job for unit failed.",
                            kBle + " auto-recovery failed: " + kBle + " reported 'reloading' instead of 'active' after restart"}));
  // Both units are tried in one pass, and both attempts are recorded even though both failed.
  EXPECT_EQ(attempts.size(), 2u);
}

TEST_F(RecoveryTest, NonZeroActiveQueryIsTheRunnersFailure) {
  fake.on("is-active", kApi, "echo inactive; exit 3");
  // Called directly, restart_and_verify_service reports a non-zero is-active exit as the command
  // runner's error.
  auto r = restart_and_verify_service(fake.program(), kApi);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("exited with status"), std::string::npos) << r.error();
}

TEST_F(RecoveryTest, MissingProgramFailsEachTriedUnit) {
  // For a program that does not exist, the runner's "unable to run" text is wrapped in the
  // per-unit failure message.
  config.systemctl_bin = (dir.path() / "no-such-systemctl").string();
  auto out = attempt_auto_recovery(config, snapshot(100, {{kApi, false}}), attempts);
  ASSERT_EQ(out.failed.size(), 1u);
  EXPECT_EQ(out.failed[0].rfind(kApi + " auto-recovery failed: unable to run " + config.systemctl_bin + ": ", 0), 0u)
      << out.failed[0];
}

}  // namespace
}  // namespace ov::health

// The maintenance jobs with fake systemctl and systemd-run programs in a temp directory.
#include "daemon/jobs/maintenance.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "job_world.hpp"
#include "support/eventually.hpp"

namespace ov::jobs {
namespace {

namespace stdfs = std::filesystem;
using test_world::JobWorld;
using test_world::write_file;

// The unit name ends with the number passed in (7 here). The reboot runs three seconds after
// activation, through the systemctl path given as the first argument.
TEST(MaintenanceTest, RebootUnitHasItsEightArguments) {
  EXPECT_EQ(device_reboot_args("/sbin/systemctl", 7),
            (std::vector<std::string>{"--unit", "yelt-ostrel-reboot-handoff-7", "--collect", "--service-type=oneshot",
                                      "--on-active", "3s", "/sbin/systemctl", "reboot"}));
}

// Each case builds a fresh world, so staged files and recorded fake calls never carry over from
// one case to the next.
TEST(MaintenanceTest, ClearStagedConfigDeletesOrRefusesByInstallProgress) {
  struct Case {
    std::string name;
    std::optional<std::string> progress;  // install-progress.json, none for no file
    bool secrets_is_folder;
    std::string result;  // "" for success
    std::vector<bool> left;  // staged-config, staged-secrets, install-progress still there
  };
  // The refusal text is compared as a prefix, so any detail the refusal adds after it does not
  // affect the match.
  const std::string refusal = "recovery actions are unavailable while local setup orchestration is running";
  // Only "running", or "queued" at a step other than draft-saved, refuses and leaves every file in
  // place. A failed run, an unreadable progress file or no progress file counts as idle. In the
  // folder case staged-config is already gone while staged-secrets stays, so the config file is
  // removed before the secrets file.
  const std::vector<Case> cases = {
      {"no progress file", std::nullopt, false, "", {false, false, false}},
      {"running", R"({"state":"running","step":"install"})", false, refusal, {true, true, true}},
      {"queued", R"({"state":"queued","step":"install"})", false, refusal, {true, true, true}},
      {"queued at draft-saved counts as idle", R"({"state":"queued","step":"draft-saved"})", false, "",
       {false, false, false}},
      {"failed", R"({"state":"failed"})", false, "", {false, false, false}},
      {"unreadable progress", "{", false, "", {false, false, false}},
      {"a folder in place of a staged file", std::nullopt, true, "I/O error: ", {false, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobWorld w;
    const stdfs::path root = w.context.setup_root;
    write_file(root / "staged-config.json", "{}");
    if (c.secrets_is_folder) {
      // A folder with content at the secrets path makes that removal fail with an I/O error.
      stdfs::create_directories(root / "staged-secrets.json" / "inside");
    } else {
      write_file(root / "staged-secrets.json", "{}");
    }
    if (c.progress) write_file(root / "install-progress.json", *c.progress);
    auto r = clear_staged_config(w.context, "kiosk");
    if (c.result.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(r->summary, "Staged configuration and install progress cleared on kiosk.");
    } else {
      ASSERT_FALSE(r.ok());
      // Only the prefix is compared, because the system's error text after "I/O error: " can vary.
      EXPECT_EQ(r.error().display().substr(0, c.result.size()), c.result);
    }
    EXPECT_EQ(stdfs::exists(root / "staged-config.json"), c.left[0]);
    EXPECT_EQ(stdfs::exists(root / "staged-secrets.json"), c.left[1]);
    // The progress file can remain only if the case wrote one. With `std::nullopt` the expectation
    // is false whatever `left[2]` holds.
    EXPECT_EQ(stdfs::exists(root / "install-progress.json"), c.left[2] && c.progress.has_value());
  }
}

// Staged files that are already absent are not an error, and the setup folder need not exist.
TEST(MaintenanceTest, ClearStagedConfigWithNothingStagedSucceeds) {
  JobWorld w;
  EXPECT_TRUE(clear_staged_config(w.context, "kiosk").ok());
}

TEST(MaintenanceTest, FactoryResetDeletesThenWaitsForTheOnboardingService) {
  struct Case {
    std::string name;
    std::string on_start;  // fragment for "start yelt-ostrel-ble.service"
    bool stop_fails;
    std::string result;  // "" for success
    // Generous where the state comes: the wait ends when it does. Short where it never does.
    std::chrono::milliseconds timeout = ov::test::kGenerousWait;
  };
  // In "state written later" a background job writes the file after 0.4 s, so the reset has to
  // keep waiting rather than check once. That case also makes stop and reset-failed exit non-zero
  // to show those failures do not stop the reset. "never written" uses a 1200 ms timeout, so the
  // failing case ends quickly.
  const std::vector<Case> cases = {
      {"state written at once", "echo '{}' > \"$STATE\"; exit 0", false, ""},
      {"state written later", "(sleep 0.4; echo '{}' > \"$STATE\") & exit 0", true, ""},
      {"start refused", "echo 'Unit masked.' >&2; exit 1", false, "Unit masked."},
      {"never written", "exit 0", false, "STATE was not recreated before the factory-reset timeout elapsed",
       std::chrono::milliseconds(1200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobWorld w;
    w.context.factory_reset_timeout = c.timeout;
    const stdfs::path root = w.context.setup_root;
    // The completion marker is created so the test can check that the reset removes it.
    write_file(w.context.bootstrap_complete_path, "");
    for (const char* f : {"staged-config.json", "staged-secrets.json", "install-progress.json"}) write_file(root / f, "{}");
    const std::string unit = "yelt-ostrel-ble.service";
    // The fake's start script gets STATE set to the real state path, so each fragment can recreate
    // the state file the reset deleted.
    w.systemctl.on("start", unit, "STATE='" + w.context.state_path + "'; " + c.on_start);
    if (c.stop_fails) {
      w.systemctl.on("stop", unit, "exit 5");
      w.systemctl.on("reset-failed", unit, "exit 1");
    }
    auto r = factory_reset_device(w.context, "kiosk");
    if (c.result.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(r->summary, "Factory reset started on kiosk; BLE onboarding is open while network access is preserved.");
    } else {
      ASSERT_FALSE(r.ok());
      std::string expected = c.result;
      // "STATE" in the expected text is a placeholder replaced by the real path; 5 is the length
      // of "STATE".
      if (auto at = expected.find("STATE"); at != std::string::npos) expected.replace(at, 5, w.context.state_path);
      EXPECT_EQ(r.error().display(), expected);
    }
    // Every case runs stop, reset-failed and start in that order, including when the first two
    // fail and when the state file never returns.
    EXPECT_EQ(w.systemctl.calls(), (std::vector<std::string>{"stop " + unit, "reset-failed " + unit, "start " + unit}));
    // The marker and the staged files are gone even in the failing cases, because their removal
    // comes before the start.
    EXPECT_FALSE(stdfs::exists(w.context.bootstrap_complete_path));
    for (const char* f : {"staged-config.json", "staged-secrets.json", "install-progress.json"}) {
      EXPECT_FALSE(stdfs::exists(root / f)) << f;
    }
  }
}

TEST(MaintenanceTest, FactoryResetStopsAtADeletionError) {
  JobWorld w;
  // Clears whatever is at the marker path so that a non-empty folder can take its place and make
  // its removal fail.
  stdfs::remove(w.context.bootstrap_complete_path);
  stdfs::create_directories(stdfs::path(w.context.bootstrap_complete_path) / "x");
  write_file(stdfs::path(w.context.setup_root) / "staged-config.json", "{}");
  auto r = factory_reset_device(w.context, "kiosk");
  ASSERT_FALSE(r.ok());
  // `rfind(prefix, 0) == 0` is a starts-with check.
  EXPECT_EQ(r.error().display().rfind("I/O error: ", 0), 0u);
  // The state file was removed before the marker failure, while staged-config survives. So the
  // reset deletes state, then the marker, then the staged files, and it stops at the first error.
  EXPECT_FALSE(stdfs::exists(w.context.state_path));  // deleted before the failure
  EXPECT_TRUE(stdfs::exists(stdfs::path(w.context.setup_root) / "staged-config.json"));
  // Stop and reset-failed were recorded, but start never ran after the deletion error.
  EXPECT_EQ(w.systemctl.calls().size(), 2u);  // no start
}

}  // namespace
}  // namespace ov::jobs

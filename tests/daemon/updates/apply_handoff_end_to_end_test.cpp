// One daemon update end to end: the built ov-daemon is offered as the new program, the apply
// run installs it and schedules the service-update handoff, and the transient-unit starter
// runs that handoff with the new program as the timer would. The daemon's unit does not come
// up with it, so the handoff puts the old program back and ends with status 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "daemon/updates/apply_rig.hpp"

namespace ov::updates {
namespace {

namespace stdfs = std::filesystem;
using namespace test_files;

TEST(UpdateApplyEndToEndTest, FailingNewDaemonIsReplacedByTheHandoff) {
  ApplyRig rig;
  rig.in.now_unix = nullptr;
  rig.systemd_run.exec_commands();
  const auto& daemon = rig.in.paths.daemon_binary;
  const std::string old_program = program_text("ov-daemon 0.0.9");
  write_file(daemon, old_program);
  const std::string new_program = read_file(OV_DAEMON_BINARY);
  rig.offer("ov-daemon", "0.1.0", new_program);
  // The daemon's unit comes up only with the old program in place.
  rig.systemctl.on("is-active", "yelt-ostrel-daemon.service",
                   "if grep -q 'ov-daemon 0.0.9' '" + daemon.string() + "'; then echo active; else echo failed; fi; exit 0");

  auto r = rig.run();
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, (UpdateApplyOutcome{"succeeded",
                                    "Applied 1 update on kitchen-pi; runtime daemon restart handoff scheduled."}));
  EXPECT_EQ(read_file(daemon), new_program);  // until the handoff runs

  std::optional<int> status;
  for (int i = 0; i < 600 && !(status = rig.systemd_run.exec_status()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(status.has_value()) << rig.systemd_run.exec_log();
  EXPECT_EQ(*status, 0) << rig.systemd_run.exec_log();
  EXPECT_EQ(read_file(daemon), old_program);
  EXPECT_EQ(file_mode(daemon), 0755u);
  EXPECT_THAT(rig.systemctl.calls(),
              ::testing::ElementsAre("reset-failed yelt-ostrel-daemon.service", "restart yelt-ostrel-daemon.service",
                                     "is-active yelt-ostrel-daemon.service", "reset-failed yelt-ostrel-daemon.service",
                                     "restart yelt-ostrel-daemon.service", "is-active yelt-ostrel-daemon.service"));
}

}  // namespace
}  // namespace ov::updates

// A device for remote-job tests: a finished onboarding state ("kiosk"), a bridge state
// registered with a loopback fake cloud that accepts its credential, fake systemctl and
// systemd-run programs, and a job context whose every path lies in a temp directory.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "daemon/cloud_link/bridge_state.hpp"
#include "daemon/jobs/job_cycle.hpp"
#include "support/cloud_fixture.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_systemctl.hpp"
#include "support/fake_systemd_run.hpp"
#include "support/temp_dir.hpp"

namespace ov::jobs::test_world {

// Builds the bootstrap state text a finished or unfinished onboarding would save. `ssid_json` is
// spliced in unquoted, so callers pass a JSON literal: the default "null" means no SSID, and a
// named network needs its own quotes, as in "\"home\"". The hostname "kiosk" is the device name
// the job tests pass to the code under test.
inline std::string bootstrap_json(bool setup_complete, const std::string& ssid_json = "null") {
  return "{\"version\":1,\"device\":{\"hostname\":\"kiosk\",\"hardware_model\":\"pi5\",\"serial_number\":\"SN-1\","
         "\"primary_mac\":null,\"supported\":true},\"provisioning\":\"connected\",\"wifi\":{\"ssid\":" +
         ssid_json +
         ",\"hidden\":false,\"country\":\"DE\",\"ip_address\":\"10.0.0.7\",\"last_error\":null},\"setup_complete\":" +
         (setup_complete ? "true" : "false") + ",\"created_at_unix\":1,\"updated_at_unix\":2}";
}

// A claim reply for a job of `kind`; `payload_json` is placed as the payload's JSON.
inline std::string job_json(const std::string& kind, const std::string& payload_json = "null",
                            const std::string& id = "job-1") {
  // `payload_json` is spliced in raw, so it must already be valid JSON. The default id "job-1"
  // matches the default of `status_path`, so a job queued without an id reports to the path that
  // path helper returns.
  return "{\"id\":\"" + id + "\",\"deviceId\":\"device-1\",\"actionKind\":\"" + kind +
         "\",\"state\":\"queued\",\"progressPercent\":0,\"createdAtIso\":\"2026-01-01T00:00:00Z\","
         "\"updatedAtIso\":\"2026-01-01T00:00:00Z\",\"summary\":\"\",\"payload\":" +
         payload_json + "}";
}

// The parent folders are created first, so a nested path such as runtime/health-history.json can
// be written into a fresh temp directory. Binary mode writes the text byte for byte, and an
// existing file is truncated. The temporary stream closes at the end of the statement, so the file
// is complete when the function returns.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Member order matters: `dir` is declared first, so it exists before the two fake programs that
// are placed in `dir.path()`, and it is destroyed after them.
struct JobWorld {
  ov::test::TempDir dir;
  ov::test::FakeCloud cloud;
  ov::test::FakeSystemctl systemctl{dir.path()};
  ov::test::FakeSystemdRun systemd_run{dir.path()};
  CloudJobContext context;

  JobWorld() {
    // Every context path is placed under the temp directory, so no test touches real system files.
    auto in_dir = [&](const char* rel) { return (dir.path() / rel).string(); };
    context.cloud = ov::test::fake_cloud_config(cloud, dir.path());
    context.state_path = in_dir("bootstrap-state.json");
    context.history_path = in_dir("runtime/health-history.json");
    context.update_status_path = in_dir("runtime/update-status.json");
    context.bootstrap_complete_path = in_dir("bootstrap-complete");
    context.systemctl_bin = systemctl.program();
    context.systemd_run_bin = systemd_run.program();
    context.daemon_binary_path = in_dir("bin/ov-daemon");
    context.setup_root = in_dir("setup");
    context.ostrel_cli_path = in_dir("bin/ostrel");
    context.ssh_user_home = in_dir("home/yelt");
    // Tests that wait for the state file to come back override this timeout per case.
    context.factory_reset_timeout = std::chrono::milliseconds(1500);
    // The device starts as onboarded, with `setup_complete` set to true.
    write_file(context.state_path, bootstrap_json(true));
    // The credential is accepted before the bridge state is saved with the same "cred-1", so
    // requests the job code signs with the saved state are accepted by the fake cloud.
    cloud.accept_credential("cred-1");
    // The save result is discarded. A failed save shows up only later, when `bridge()` loads the
    // file.
    auto saved = cloud_link::save_cloud_bridge_state(context.cloud.bridge_state_path,
                                                     ov::test::registered_bridge_state(cloud, "cred-1"));
    (void)saved;
  }

  // These helpers build the device-scoped endpoint paths on the fake cloud, so tests can look up
  // the requests sent to each one.
  std::string claim_path() const { return cloud.device_path("/jobs/claim-next"); }
  std::string status_path(const std::string& job_id = "job-1") const {
    return cloud.device_path("/jobs/" + job_id + "/device-status");
  }
  std::string ingest_path() const { return cloud.device_path("/support-bundles/ingest"); }

  // Queues one HTTP 200 claim reply with the default id "job-1". Each queued job answers one
  // claim.
  void queue_job(const std::string& kind, const std::string& payload_json = "null") {
    cloud.queue_reply(claim_path(), ov::test::FakeReply{200, job_json(kind, payload_json)});
  }

  // Reads the bridge state back from disk on every call, so it reflects whatever the code under
  // test saved.
  cloud_link::CloudBridgeState bridge() const {
    return cloud_link::load_cloud_bridge_state(context.cloud.bridge_state_path).value();
  }
};

}  // namespace ov::jobs::test_world

// Remote jobs against the loopback fake cloud, every state file in a temp directory:
//   job_cycle_unknown_kind  one whole job cycle (state files read, signed claim, dispatch of
//                           an unknown kind, signed terminal report, bridge state rewritten);
//   bare_signed_post        one signed POST of the same terminal report (the floor);
//   support_bundle          the bundle over a 96-snapshot health history, an update status,
//                           a 32-entry update history and a 96-entry outbox;
//   tar_czf_bundle_inputs   `tar czf` of those same files (the yardstick).
#include <benchmark/benchmark.h>

#include <fstream>

#include "common/bootstrap_state.hpp"
#include "common/log.hpp"
#include "daemon/cloud_link/bridge_state.hpp"
#include "daemon/cloud_link/outbox.hpp"
#include "daemon/cloud_link/signed_request.hpp"
#include "daemon/core/command.hpp"
#include "daemon/health/history.hpp"
#include "daemon/health/sample_snapshot.hpp"
#include "daemon/jobs/job_cycle.hpp"
#include "daemon/jobs/support_bundle.hpp"
#include "support/cloud_fixture.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace ov;
namespace stdfs = std::filesystem;

// A bootstrap state with setup_complete true and provisioning "connected", written once by
// CycleWorld so that each job cycle reads a device whose setup has finished.
const char* kBootstrap =
    "{\"version\":1,\"device\":{\"hostname\":\"kiosk\",\"hardware_model\":\"pi5\",\"serial_number\":\"SN-1\","
    "\"primary_mac\":null,\"supported\":true},\"provisioning\":\"connected\",\"wifi\":{\"ssid\":\"home\","
    "\"hidden\":false,\"country\":\"DE\",\"ip_address\":\"10.0.0.7\",\"last_error\":null},\"setup_complete\":true,"
    "\"created_at_unix\":1,\"updated_at_unix\":2}";

// Replaces the log writer with one that drops every line, so no log output is written during the
// timed loops.
void quiet() { log::set_writer([](std::string_view) {}); }

// Builds everything once, outside the timed loop: a temp directory, a fake cloud, and a job
// context whose cloud config and state paths all point into that directory.
struct CycleWorld {
  test::TempDir dir;
  test::FakeCloud cloud;
  jobs::CloudJobContext context;

  CycleWorld() {
    quiet();
    std::ofstream(dir.path() / "bootstrap-state.json") << kBootstrap;
    context.cloud = test::fake_cloud_config(cloud, dir.path());
    context.state_path = (dir.path() / "bootstrap-state.json").string();
    context.setup_root = (dir.path() / "setup").string();
    // The fake cloud must accept "cred-1" because the registered bridge state saved next names it,
    // and bare_signed_post signs with the same credential.
    cloud.accept_credential("cred-1");
    (void)cloud_link::save_cloud_bridge_state(context.cloud.bridge_state_path,
                                              test::registered_bridge_state(cloud, "cred-1"));
    // The claim answer names the action kind "no-such-kind", so each cycle takes the unknown-kind
    // dispatch path; its id "job-1" is the job whose device-status path bare_signed_post posts to.
    cloud.set_reply(cloud.device_path("/jobs/claim-next"),
                    {200, R"({"id":"job-1","deviceId":"device-1","actionKind":"no-such-kind","state":"queued",)"
                          R"("progressPercent":0,"createdAtIso":"","updatedAtIso":"","summary":"","payload":null})"});
  }
};

// Only the loop is timed, so writing the state files and the bridge state is left out of the
// per-cycle figure.
void job_cycle_unknown_kind(benchmark::State& state) {
  CycleWorld w;
  for (auto _ : state) {
    auto r = jobs::process_cloud_job_once_blocking(w.context);
    // A cycle counts only if it returned without error, claimed a job, and did not queue its
    // report for retry; a retried report would time a different path, so the run is marked as
    // failed instead.
    if (!r || !*r || (*r)->queued_for_retry) state.SkipWithError("cycle failed");
    // Clearing the fake cloud's request log on each pass keeps the recorded requests from piling
    // up across thousands of iterations.
    w.cloud.clear_log();
  }
}
BENCHMARK(job_cycle_unknown_kind)->Unit(benchmark::kMicrosecond);

void bare_signed_post(benchmark::State& state) {
  CycleWorld w;
  // The fields are the state, the progress percent and the summary; the last one is left empty.
  const cloud_messages::DeviceJobUpdateRequest report{"failed", 100, "Remote action failed on kiosk.", std::nullopt};
  const std::string path = w.cloud.device_path("/jobs/job-1/device-status");
  for (auto _ : state) {
    // Signs with "cred-1", the credential the fake cloud accepts, and reads the reply as a generic
    // JSON value, since only success matters here.
    auto r = cloud_link::post_json_signed<json::Value>(w.context.cloud, path, report, "cred-1");
    if (!r) state.SkipWithError("post failed");
    w.cloud.clear_log();
  }
}
BENCHMARK(bare_signed_post)->Unit(benchmark::kMicrosecond);

// The paths are member initializers built from dir and runtime, so they rely on declaration order:
// dir, then runtime, then the file paths. Moving runtime below them would build them from an
// uninitialised path.
struct BundleWorld {
  test::TempDir dir;
  stdfs::path runtime = dir.path() / "runtime";
  std::string history = (runtime / "health-history.json").string();
  std::string status = (runtime / "update-status.json").string();
  std::string update_history = (runtime / "update-history.json").string();
  std::string outbox = (runtime / "cloud-outbox.json").string();
  BootstrapState bootstrap;
  cloud_link::CloudBridgeState bridge;
  cloud_messages::CloudRemoteJob job;
  health::RuntimeHealthSnapshot snapshot = health::samples::sample_snapshot();

  BundleWorld() {
    quiet();
    // The update status and update history are written with std::ofstream, which does not create
    // directories, so the runtime directory must exist first.
    stdfs::create_directories(runtime);
    health::RuntimeHealthHistory h;
    // 96 degraded snapshots one minute apart: 1765500000, 1765500060, … up to 1765505700.
    for (std::uint64_t i = 0; i < 96; ++i) {
      h.snapshots.push_back(health::samples::sample_snapshot(health::RuntimeOverall::Degraded, 1765500000 + i * 60));
    }
    (void)health::save_health_history(history, h);
    std::string components;
    // Eight components, which matches the "8 updates" summary in the status document.
    for (int i = 0; i < 8; ++i) {
      components += std::string(i ? "," : "") + R"({"component":"c)" + std::to_string(i) +
                    R"(","current_version":"1.0","latest_version":"1.1","available":true,"artifact_url":)"
                    R"("https://updates.example/c.tgz","integrity":"sha256","notes":null})";
    }
    std::ofstream(status) << R"({"version":1,"checked_at_unix":5,"manifest_source":"https://updates.example/m.json",)"
                          << R"("status":"ok","summary":"8 updates","manifest_trust":"signed","signing_key_id":"k1",)"
                          << R"("trust_summary":"signed","components":[)" << components
                          << R"(],"warnings":[],"note":null})";
    std::string entries;
    for (int i = 0; i < 32; ++i) {
      entries += std::string(i ? "," : "") + R"({"recorded_at_unix":)" + std::to_string(1765500000 + i) +
                 R"(,"action":"check-for-updates","state":"succeeded","summary":"8 updates are available for kiosk.",)"
                 R"("manifest_source":"https://updates.example/m.json","manifest_trust":"signed","signing_key_id":"k1",)"
                 R"("trust_summary":"signed","available_update_count":8,"target_components":[],)"
                 R"("applied_components":[],"unsupported_components":[],"warnings":[],"rollback_performed":false,)"
                 R"("note":null})";
    }
    std::ofstream(update_history) << R"({"version":1,"entries":[)" << entries << "]}";
    cloud_link::CloudOutbox ob;
    // Each of the 96 job-status entries has its own job id, so each gets its own retry record
    // under the key that cloud_outbox_entry_key derives from it.
    for (int i = 0; i < 96; ++i) {
      cloud_link::CloudOutboxEntry::JobStatus s;
      s.queued_at_unix = 1765500000 + static_cast<std::uint64_t>(i);
      s.device_id = "device-1";
      s.job_id = "job-" + std::to_string(i);
      s.request = {"succeeded", 100, "Nginx restarted on kiosk.", std::nullopt};
      ob.entries.push_back(cloud_link::CloudOutboxEntry{s});
      ob.retry[cloud_link::cloud_outbox_entry_key(ob.entries.back())] = {1, 4000000000u, 1765500000, "e"};
    }
    (void)cloud_link::save_cloud_outbox(outbox, ob);
    // Loading from a path that does not exist should give "no state", so the default
    // BootstrapState is used. A load error would throw from value() and end the benchmark.
    bootstrap = load_state(dir.path() / "absent").value().value_or(BootstrapState{});
    bootstrap.device.hostname = "kiosk";
    bridge.device_id = "device-1";
    job.id = "job-1";
  }
};

// The bundle is rebuilt from the files on every pass. DoNotOptimize keeps the result alive so the
// build is not optimised away.
void support_bundle(benchmark::State& state) {
  BundleWorld w;
  for (auto _ : state) {
    auto r = jobs::build_support_bundle_artifact(w.history, w.status, w.bootstrap, "kiosk", nullptr,
                                                 (w.dir.path() / "setup").string(), w.snapshot, w.bridge, w.job);
    if (!r) state.SkipWithError("bundle failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(support_bundle)->Unit(benchmark::kMicrosecond);

// -C runtime makes the archive hold the four bare file names. The same archive path is overwritten
// on every pass.
void tar_czf_bundle_inputs(benchmark::State& state) {
  BundleWorld w;
  const std::string archive = (w.dir.path() / "inputs.tgz").string();
  for (auto _ : state) {
    auto r = run_command_blocking("tar", {"czf", archive, "-C", w.runtime.string(), "health-history.json",
                                          "update-status.json", "update-history.json", "cloud-outbox.json"});
    // A failed tar run stops the benchmark, with the command's text as the error.
    if (!r.success) state.SkipWithError(r.text.c_str());
  }
}
BENCHMARK(tar_czf_bundle_inputs)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

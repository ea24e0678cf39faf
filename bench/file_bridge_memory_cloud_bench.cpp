// Private memory that the daemon keeps after large file-manager work. The built ov-daemon
// runs in loop mode as a child process against the loopback fake cloud (in this process),
// with every state path in a temp directory. Its file bridge is handed, one after another,
// a "download_file" and two "upload_file" operations of one file size ("full" mode, a temp
// folder): 50 MiB, the transfer limit, and 30 MiB and 20 MiB, since what the allocator keeps
// depends on the sizes of the buffers that one operation frees. One tick after each
// completion (when the next claim arrives) the child's RssAnon is read from
// /proc/<pid>/status. Counters, in MiB:
//   idle            before the first operation;
//   after_download  after the download;
//   after_upload1   after the first upload;
//   after_upload2   after the second upload.
//
//   file_bridge_memory_cloud_bench [benchmark flags] [path of ov-daemon]
//
// The program defaults to the ov-daemon one folder above this bench (the build tree). Set
// GLIBC_TUNABLES for the bench and it is passed on to the daemon, so that allocator
// settings (glibc.malloc.mmap_threshold=N:glibc.malloc.trim_threshold=N) can be tried on a
// daemon built without its own; the daemon's start-up set-up overrides them.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/log.hpp"
#include "daemon/cloud_link/bridge_state.hpp"
#include "support/child_process.hpp"
#include "support/cloud_fixture.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_systemctl.hpp"
#include "support/proc_files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace ov;

constexpr auto kWaitLimit = std::chrono::seconds(120);

std::string daemon_program;

// "RssAnon:" of the process in KiB, or -1.
long rss_anon_kib(pid_t pid) {
  const std::string status = test::read_proc_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("RssAnon:");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + 8, nullptr, 10);
}

// Counts the claims and completions the fake cloud has answered, without keeping the
// 70 MB bodies in its log.
class BridgeWatch {
 public:
  explicit BridgeWatch(test::FakeCloud& cloud) : cloud_(cloud) {
    claim_ = cloud.device_path("/files/operations/claim-next");
    complete_prefix_ = cloud.device_path("/files/operations/");
    cloud.set_observer([this](const test::RecordedRequest& r) {
      {
        std::lock_guard lock(mu_);
        if (r.target == claim_) {
          ++claims_;
        } else if (r.target.rfind(complete_prefix_, 0) == 0) {
          completions_.push_back({r.target.substr(complete_prefix_.size()), r.body.find("\"succeeded\"") != std::string::npos});
        }
      }
      cv_.notify_all();
      cloud_.clear_log();
    });
  }
  ~BridgeWatch() { cloud_.set_observer(nullptr); }

  const std::string& claim_target() const { return claim_; }

  // Waits for `n` claims after the present ones; false on time-out.
  bool wait_claims(int n) {
    std::unique_lock lock(mu_);
    const int until = claims_ + n;
    return cv_.wait_for(lock, kWaitLimit, [&] { return claims_ >= until; });
  }

  // Waits for the completion of `operation_id`, then for the next claim: one tick later.
  // Empty when it succeeded, else what went wrong.
  std::string wait_completed_and_next_tick(const std::string& operation_id) {
    std::unique_lock lock(mu_);
    const std::string target = operation_id + "/complete";
    const Completion* done = nullptr;
    if (!cv_.wait_for(lock, kWaitLimit, [&] {
          for (const auto& c : completions_) {
            if (c.target == target) done = &c;
          }
          return done != nullptr;
        })) {
      return "no completion for " + operation_id;
    }
    if (!done->succeeded) return "operation " + operation_id + " failed";
    const int until = claims_ + 1;
    if (!cv_.wait_for(lock, kWaitLimit, [&] { return claims_ >= until; })) return "no claim after " + operation_id;
    return "";
  }

 private:
  struct Completion {
    std::string target;
    bool succeeded;
  };
  test::FakeCloud& cloud_;
  std::string claim_;
  std::string complete_prefix_;
  std::mutex mu_;
  std::condition_variable cv_;
  int claims_ = 0;
  std::vector<Completion> completions_;
};

std::string claim_json(const std::string& id, const std::string& operation, const std::string& path,
                       const std::string& extra = "") {
  return "{\"operationId\":\"" + id + "\",\"operation\":\"" + operation + "\",\"mode\":\"full\",\"path\":\"" + path +
         "\"" + extra + "}";
}

void file_bridge_memory(benchmark::State& state) {
  log::set_writer([](std::string_view) {});
  for (auto _ : state) {
    test::TempDir dir;
    const stdfs::path base = stdfs::canonical(dir.path());
    test::FakeCloud cloud;
    test::FakeSystemctl systemctl{base};
    test::write_completed_bootstrap_state(base / "bootstrap-state.json");
    cloud.accept_credential("cred-1");
    if (!cloud_link::save_cloud_bridge_state(base / "runtime" / "cloud-bridge-state.json",
                                             test::registered_bridge_state(cloud, "cred-1"))) {
      state.SkipWithError("cannot write the bridge state");
      return;
    }
    const stdfs::path files = base / "files";
    stdfs::create_directories(files);
    const std::string contents(static_cast<std::size_t>(state.range(0)), 'x');
    std::ofstream(files / "download.bin", std::ios::binary) << contents;
    const std::string upload_extra = ",\"contentsBase64\":\"" + base64_encode(contents) + "\"";

    BridgeWatch watch(cloud);
    std::vector<std::string> env = {"OV_DAEMON_LOG=warn", "PATH=/usr/bin:/bin"};
    if (const char* tunables = std::getenv("GLIBC_TUNABLES")) env.push_back(std::string("GLIBC_TUNABLES=") + tunables);
    test::ChildProcess daemon(test::loop_program_args(daemon_program, cloud, base, systemctl.program()), env);

    // Settled: the bridge has polled a few times and the first main-loop tick is done.
    if (!watch.wait_claims(4)) {
      state.SkipWithError("the daemon's file bridge never polled");
      return;
    }
    const long idle = rss_anon_kib(daemon.pid());

    struct Step {
      const char* counter;
      std::string id;
      std::string claim;
    };
    const std::vector<Step> steps = {
        {"after_download", "d1", claim_json("d1", "download_file", (files / "download.bin").string())},
        {"after_upload1", "u1",
         claim_json("u1", "upload_file", files.string(), ",\"fileName\":\"up1.bin\"" + upload_extra)},
        {"after_upload2", "u2",
         claim_json("u2", "upload_file", files.string(), ",\"fileName\":\"up2.bin\"" + upload_extra)},
    };
    state.counters["idle"] = static_cast<double>(idle) / 1024.0;
    for (const Step& step : steps) {
      cloud.queue_reply(watch.claim_target(), test::FakeReply{.status = 200, .body = step.claim});
      const std::string fault = watch.wait_completed_and_next_tick(step.id);
      if (!fault.empty()) {
        state.SkipWithError(fault.c_str());
        return;
      }
      state.counters[step.counter] = static_cast<double>(rss_anon_kib(daemon.pid())) / 1024.0;
    }
    daemon.kill(SIGTERM);
  }
}
BENCHMARK(file_bridge_memory)
    ->ArgName("file_bytes")
    ->Arg(50 << 20)
    ->Arg(30 << 20)
    ->Arg(20 << 20)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc > 1) {
    daemon_program = argv[1];
  } else {
    std::error_code ec;
    daemon_program = (stdfs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "ov-daemon").string();
  }
  if (::access(daemon_program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no ov-daemon program at %s\n", daemon_program.c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

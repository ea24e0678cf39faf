// A 50 MiB download through the file bridge's two halves (carrying out the claimed
// "download_file" and posting its completion) to the loopback fake cloud running in a
// separate process, against `base64 -w0 FILE | curl -sS --data-binary @- URL` posting the
// same file to the same server. Prints the median time of each, their ratio, and the peak
// resident memory of the daemon side (VmHWM after resetting it through
// /proc/self/clear_refs) against the file size.
//
//   file_transfer_cloud_bench [rounds]     (default 5)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "daemon/core/http_client.hpp"
#include "daemon/shell_files/file_bridge.hpp"
#include "daemon/shell_files/file_operations.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Base64 turns 52,428,800 bytes into about 69.9 million characters, the 70 MB that each round
// posts.
constexpr std::size_t kFileSize = 50u * 1024 * 1024;

// The fake cloud in a child process; its port comes back through a pipe.
struct CloudProcess {
  // pid stays -1 and port stays 0 until the constructor has forked and read the port back.
  pid_t pid = -1;
  int port = 0;

  // The parent blocks in read until the child has written the port of its listening FakeCloud, so
  // base_url is usable once the constructor returns. The child then only sleeps in pause() and
  // never returns into the parent's code. The SIGKILL in the destructor ends it.
  CloudProcess() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      ov::test::FakeCloud cloud;
      cloud.accept_credential("cred-1");
      // A 204 with an empty body gives curl nothing to print, so the baseline's output stays
      // empty.
      cloud.set_reply("/baseline", ov::test::FakeReply{.status = 204, .body = ""});
      // Keep no bodies: every round posts 70 MB.
      cloud.set_observer([&cloud](const ov::test::RecordedRequest&) { cloud.clear_log(); });
      const int p = cloud.port();
      // On a failed write the child leaves with _exit, without running destructors. The parent
      // then gets a short read and aborts.
      if (::write(fds[1], &p, sizeof p) != sizeof p) _exit(1);
      ::close(fds[1]);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    if (::read(fds[0], &port, sizeof port) != sizeof port) std::abort();
    ::close(fds[0]);
  }
  // waitpid reaps the killed child, so it does not linger as a zombie.
  ~CloudProcess() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Writing "5" to clear_refs resets VmHWM to the current RSS, so the next VmHWM reading is the peak
// since this call.
void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Returns the number after the first line that starts with key; strtol skips the spaces, so
// "VmHWM:   12345 kB" gives 12345. It returns -1 if no line matches.
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::string(key).size(), nullptr, 10);
  }
  return -1;
}

// Takes a copy to sort. For an even count it picks the upper middle: with 4 values, index 2.
// rounds is at least 1, so v is never empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for an argument that is not a number, and std::max raises that to 1 round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  ov::log::set_writer([](std::string_view) {});
  // The fork comes before http_client_global_init, while this process still has one thread.
  CloudProcess cloud;  // forked before any thread starts
  ov::http_client_global_init();

  ov::test::TempDir dir;
  const std::string file = (dir.path() / "payload.bin").string();
  {
    // A fixed-seed xorshift32 fills the file with the same pseudo-random bytes on every run.
    std::string bytes(kFileSize, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    std::ofstream(file, std::ios::binary) << bytes;
  }

  ov::CloudSyncConfig config;
  config.api_base_url = cloud.base_url();
  config.request_timeout = ov::Seconds(60);

  std::vector<double> ours, operation, baseline;
  long peak_kib = 0, before_kib = 0;
  for (int i = 0; i < rounds; ++i) {
    const std::string command =
        "base64 -w0 '" + file + "' | curl -sS --data-binary @- " + cloud.base_url() + "/baseline";
    auto t0 = Clock::now();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "baseline command failed\n");
      return 1;
    }
    baseline.push_back(seconds_since(t0));

    // The reset makes VmHWM start from the current RSS, so hwm - rss below is this round's growth.
    reset_peak_rss();
    const long rss = status_kib("VmRSS:");
    t0 = Clock::now();
    {
      ov::cloud_messages::ClaimDeviceFileOperationResponse claim;
      claim.operation_id = "op-" + std::to_string(i);
      claim.operation = "download_file";
      claim.mode = "full";
      claim.path = file;
      // operation stops its clock after the completion is built; ours keeps the same t0, so it
      // also covers the post.
      auto completion = ov::shell_files::complete_claimed_file_operation(std::move(claim));
      operation.push_back(seconds_since(t0));
      if (completion.state != "succeeded") {
        std::fprintf(stderr, "download failed: %s\n", completion.summary.c_str());
        return 1;
      }
      auto posted = ov::shell_files::post_file_operation_complete(config, "device-1", "op-" + std::to_string(i),
                                                                  completion, "cred-1");
      if (!posted) {
        std::fprintf(stderr, "post failed: %s\n", posted.error().message.c_str());
        return 1;
      }
    }
    ours.push_back(seconds_since(t0));
    const long hwm = status_kib("VmHWM:");
    // Keeps the round with the largest growth, storing both its peak and its starting RSS, so the
    // printed peak and "before" figures come from the same round.
    if (hwm - rss > peak_kib - before_kib) {
      peak_kib = hwm;
      before_kib = rss;
    }
  }

  const double file_mib = static_cast<double>(kFileSize) / (1024.0 * 1024.0);
  std::printf("rounds                        %d\n", rounds);
  std::printf("baseline (base64 | curl)      %.3f s median\n", median(baseline));
  std::printf("download + completion post    %.3f s median\n", median(ours));
  std::printf("  of which the operation      %.3f s median\n", median(operation));
  // The ratio is of the two medians, not a median of per-round ratios.
  std::printf("time ratio                    %.2fx (target <= 1.5x)\n", median(ours) / median(baseline));
  std::printf("peak RSS (VmHWM)              %.1f MiB = %.2fx the file (target <= 3x)\n", peak_kib / 1024.0,
              peak_kib / 1024.0 / file_mib);
  std::printf("  of which before the round   %.1f MiB; growth %.1f MiB = %.2fx the file\n", before_kib / 1024.0,
              (peak_kib - before_kib) / 1024.0, (peak_kib - before_kib) / 1024.0 / file_mib);
  return 0;
}

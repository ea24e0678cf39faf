// Browser shell output under `yes`, through the bridge's own ticks, against the loopback fake
// cloud running in a separate process (so its request log does not count here):
//   ceiling     back-to-back post_shell_session_output calls with 1024-byte chunks for 5 s;
//   delivered   a session running `yes` for 10 s, ticked as the bridge loop ticks (a tick,
//               then 250 ms), counted by the chunk text the cloud received;
//   rss growth  this process's peak resident set during the run over its size before it.
// Prints the figures; the targets are at least half the ceiling and at most 16 MiB.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/wait.h>
#include <thread>

#include "common/log.hpp"
#include "daemon/cloud_link/authenticated_call.hpp"
#include "daemon/cloud_link/bridge_state.hpp"
#include "daemon/shell_files/shell_bridge.hpp"
#include "support/fake_cloud.hpp"
#include "support/quiet_shell.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace ov;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kCredential = "bench-credential";

bool write_all(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size) == static_cast<ssize_t>(size);
}
bool read_all(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The fake cloud's process: reports its port, then per request byte 'c' the chunk text it
// received since the last one (and forgets it), until 'q' or the end of its pipe.
[[noreturn]] void serve_fake_cloud(int commands, int replies) {
  test::FakeCloud cloud;
  cloud.accept_credential(kCredential);
  const std::int32_t port = cloud.port();
  write_all(replies, &port, sizeof port);
  char command = 0;
  while (read_all(commands, &command, 1) && command == 'c') {
    std::uint64_t bytes = 0;
    for (const auto& r : cloud.requests()) {
      if (r.target.ends_with("/chunks") && r.status < 400) {
        bytes += nlohmann::json::parse(r.body)["content"].get<std::string>().size();
      }
    }
    cloud.clear_log();
    write_all(replies, &bytes, sizeof bytes);
  }
  ::_exit(0);
}

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

}  // namespace

int main() {
  // The cloud's process is forked before this one starts any thread.
  int commands[2], replies[2];
  if (::pipe(commands) != 0 || ::pipe(replies) != 0) return 1;
  const pid_t cloud_pid = ::fork();
  if (cloud_pid < 0) return 1;
  if (cloud_pid == 0) {
    ::close(commands[1]);
    ::close(replies[0]);
    serve_fake_cloud(commands[0], replies[1]);
  }
  ::close(commands[0]);
  ::close(replies[1]);
  std::int32_t port = 0;
  if (!read_all(replies[0], &port, sizeof port) || port <= 0) return 1;
  auto received_chunk_bytes = [&] {
    std::uint64_t bytes = 0;
    const char c = 'c';
    if (!write_all(commands[1], &c, 1) || !read_all(replies[0], &bytes, sizeof bytes)) return std::uint64_t{0};
    return bytes;
  };

  log::set_writer([](std::string_view) {});
  test::TempDir dir;
  RuntimeDaemonConfig config;
  config.state_path = (dir.path() / "bootstrap-state.json").string();
  std::ofstream(config.state_path)
      << "{\"version\":1,\"device\":{\"hostname\":\"bench\",\"hardware_model\":\"pi5\",\"serial_number\":null,"
         "\"primary_mac\":null,\"supported\":true},\"provisioning\":\"connected\",\"wifi\":{\"ssid\":null,"
         "\"hidden\":false,\"country\":null,\"ip_address\":null,\"last_error\":null},\"setup_complete\":true,"
         "\"created_at_unix\":1,\"updated_at_unix\":2}";
  CloudSyncConfig cloud;
  cloud.api_base_url = "http://127.0.0.1:" + std::to_string(port);
  cloud.prototype_access_key = "test-access-key";
  cloud.bridge_state_path = (dir.path() / "cloud-bridge-state.json").string();
  cloud.outbox_path = (dir.path() / "cloud-outbox.json").string();
  config.cloud = cloud;
  cloud_link::CloudBridgeState state;
  state.device_id = "device-1";
  state.device_credential = kCredential;
  if (!cloud_link::save_cloud_bridge_state(cloud.bridge_state_path, state)) return 1;

  // The ceiling: one chunk after another, nothing else in the way.
  const cloud_messages::AppendShellSessionOutputRequest chunk{[] {
    std::string s;
    for (int i = 0; i < 512; ++i) s += "y\n";
    return s;
  }(), "stdout"};
  std::uint64_t ceiling_bytes = 0;
  auto began = Clock::now();
  while (Clock::now() - began < 5s) {
    auto posted = cloud_link::device_authenticated_cloud_call(cloud, state, [&](const std::string& credential) {
      return shell_files::post_shell_session_output(cloud, "device-1", "ceiling", chunk, credential);
    });
    if (!posted) {
      std::fprintf(stderr, "ceiling post failed: %s\n", posted.error().display().c_str());
      return 1;
    }
    ceiling_bytes += chunk.content.size();
  }
  const double ceiling = static_cast<double>(ceiling_bytes) / std::chrono::duration<double>(Clock::now() - began).count();
  received_chunk_bytes();  // forget the ceiling's chunks

  // `yes` through the bridge's ticks.
  shell_files::ShellSessionMap sessions;
  // bash reading no start-up file of whoever runs the bench and saving no history.
  cloud_messages::ClaimShellSessionCommandResponse start{"bench", "c1", "start", test::write_quiet_bash(dir.path()),
                                                         std::nullopt, std::nullopt, std::nullopt};
  shell_files::process_claimed_shell_command(config, "device-1", state, sessions, start);
  if (sessions.size() != 1) return 1;
  std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak from here
  const long rss_before = status_kib("VmRSS:");
  auto input = start;
  input.kind = "input";
  input.data = "yes\n";
  shell_files::process_claimed_shell_command(config, "device-1", state, sessions, input);
  // The clock starts once `yes` writes (an interactive bash may take seconds to start).
  const auto waiting_since = Clock::now();
  while (sessions.begin()->second.output_receiver->size() < 512 && Clock::now() - waiting_since < 60s) {
    std::this_thread::sleep_for(10ms);
  }
  began = Clock::now();
  int ticks = 0;
  while (Clock::now() - began < 10s) {
    auto r = shell_files::tick_cloud_shell_bridge(config, sessions);
    if (!r) std::fprintf(stderr, "tick failed: %s\n", r.error().display().c_str());
    ++ticks;
    std::this_thread::sleep_for(shell_files::kShellBridgePause);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const std::uint64_t delivered_bytes = received_chunk_bytes();  // including the prompt and echo
  const long peak = status_kib("VmHWM:");
  auto close = start;
  close.kind = "close";
  shell_files::process_claimed_shell_command(config, "device-1", state, sessions, close);

  const double delivered = static_cast<double>(delivered_bytes) / seconds;
  std::printf("ceiling (1024-byte chunks back to back)   %10.0f bytes/s\n", ceiling);
  std::printf("delivered under yes (%d ticks in %.1f s)   %10.0f bytes/s  (%.2f of the ceiling; target >= 0.5)\n",
              ticks, seconds, delivered, delivered / ceiling);
  std::printf("peak RSS growth                            %10.2f MiB (before %.1f MiB; target <= 16)\n",
              static_cast<double>(peak - rss_before) / 1024.0, static_cast<double>(rss_before) / 1024.0);

  const char q = 'q';
  write_all(commands[1], &q, 1);
  ::waitpid(cloud_pid, nullptr, 0);
  return 0;
}

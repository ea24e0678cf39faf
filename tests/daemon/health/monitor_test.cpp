/*
 * Checks collecting a runtime health snapshot and recording snapshots into a capped JSON history
 * file. Every path points into a temp directory, with fake proc and sys trees and a fake systemctl
 * program. Recording loads the existing history, appends the new snapshot, trims to the cap and
 * writes the file back. History that cannot be read or parsed is renamed aside before a fresh file
 * is written. When that rename fails, the record itself fails.
 */
#include "daemon/health/monitor.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "common/log.hpp"
#include "common/time.hpp"
#include "sample_snapshot.hpp"
#include "support/fake_systemctl.hpp"
#include "support/temp_dir.hpp"

namespace ov::health {
namespace {

namespace stdfs = std::filesystem;

// Creates the parent directories first; the binary stream writes the text byte for byte and closes
// when the temporary is destroyed.
void write_health_file(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// Reads the whole file byte for byte, so tests can compare exact on-disk text, including the
// absence of a trailing newline.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A minimal valid bootstrap state: connected, setup complete, updated at 900.
const char* kState = R"({"version":1,"device":{"hostname":"h","hardware_model":"m","supported":true},
  "provisioning":"connected","wifi":{"hidden":false},"setup_complete":true,"created_at_unix":1,"updated_at_unix":900})";

class MonitorTest : public ::testing::Test {
 protected:
  // Every config path points into the temp dir. The proc and sys trees hold memory, load, a
  // default route on wlan0 and an up link. A collection therefore reads no real system files and
  // runs the fake systemctl instead of the real one.
  MonitorTest() : fake(dir.path()) {
    config.systemctl_bin = fake.program();
    config.state_path = (dir.path() / "bootstrap-state.json").string();
    config.state_root = dir.path().string();
    config.setup_root = (dir.path() / "setup").string();
    config.history_path = (dir.path() / "runtime" / "health-history.json").string();
    sources = SystemSources{dir.path() / "proc", dir.path() / "sys"};
    write_health_file(sources.proc_root / "meminfo", "MemTotal: 1000 kB\nMemAvailable: 500 kB\n");
    write_health_file(sources.proc_root / "loadavg", "0.10 0.20 0.30 1/2 3\n");
    write_health_file(sources.proc_root / "net" / "route",
          "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\nwlan0\t00000000\t0102A8C0\t0003\t0\t0\t600\t0\n");
    write_health_file(sources.sys_root / "class" / "net" / "wlan0" / "operstate", "up\n");
  }
  // Adds the state file plus the install plan and verification under the setup root, which are the
  // pieces a healthy verdict needs.
  void set_up_device() {
    write_health_file(config.state_path, kState);
    write_health_file(dir.path() / "setup" / "phase3" / "install-plan.json", "{}");
    write_health_file(dir.path() / "setup" / "runtime" / "ostrel" / "config" / "install-verification.json",
          R"({"success":true,"stdout_excerpt":"ostrel 3.1.0"})");
  }
  // Loads the history and fails the test through value() if it cannot be read.
  RuntimeHealthHistory history() { return load_health_history(config.history_path).value(); }

  ov::test::TempDir dir;
  ov::test::FakeSystemctl fake;
  RuntimeDaemonConfig config;
  SystemSources sources;
};

// A full setup gives Healthy with no hints, and collecting makes ten systemctl calls for the five
// units. Unlike recording, collecting writes no history file.
TEST_F(MonitorTest, HealthyDevice) {
  set_up_device();
  const auto before = now_unix_seconds();
  auto s = collect_health_snapshot(config, sources);
  ASSERT_TRUE(s.ok()) << s.error().display();
  EXPECT_EQ(s->version, 2);
  EXPECT_GE(s->generated_at_unix, before);
  EXPECT_EQ(s->overall, RuntimeOverall::Healthy) << ::testing::PrintToString(s->remediation_hints);
  EXPECT_TRUE(s->remediation_hints.empty());
  EXPECT_EQ(s->bootstrap, (BootstrapRuntimeSnapshot{true, ProvisioningStage::connected, true, 900}));
  ASSERT_EQ(s->services.size(), 5u);
  EXPECT_EQ(s->services[0].unit, "yelt-ostrel-ble.service");
  EXPECT_EQ(s->resources.memory_total_kib, 1000u);
  EXPECT_EQ(s->network.default_route_interface, "wlan0");
  EXPECT_EQ(s->network.link_state, "up");
  EXPECT_EQ(s->runtime_artifacts.ostrel_version, "ostrel 3.1.0");
  EXPECT_EQ(fake.calls().size(), 10u);
  EXPECT_FALSE(stdfs::exists(config.history_path));
}

// The fake reports nginx.service as failed with exit code 3. The missing state is listed first
// among the hints, ahead of the unit problem, and the collection still succeeds with Critical.
TEST_F(MonitorTest, NoBootstrapStateIsCriticalButCollected) {
  fake.on("is-active", "nginx.service", "echo failed; exit 3");
  auto s = collect_health_snapshot(config, sources);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->overall, RuntimeOverall::Critical);
  EXPECT_FALSE(s->bootstrap.state_present);
  EXPECT_EQ(s->remediation_hints.at(0), "bootstrap state is missing; reset BLE onboarding or restore device state");
  EXPECT_EQ(s->remediation_hints.at(1).rfind("nginx.service is unhealthy;", 0), 0u);
  EXPECT_TRUE(s->network.warnings.empty());
}

// A state file that parses as JSON but lacks device aborts the whole collection before any
// systemctl call. Column 14 is the closing brace of the 14-character text.
TEST_F(MonitorTest, BadBootstrapStateFailsTheCollection) {
  write_health_file(config.state_path, "{\"version\": 1}");
  auto s = collect_health_snapshot(config, sources);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display(), "device state error: JSON error: missing field `device` at line 1 column 14");
  EXPECT_TRUE(fake.calls().empty());
}

// Recording creates the history with mode 0640 and leaves no .tmp file behind. It writes
// two-space-indented JSON with no trailing newline, and the single entry equals the returned
// snapshot.
TEST_F(MonitorTest, RecordCreatesTheHistoryFile) {
  set_up_device();
  auto s = record_health_snapshot(config, sources);
  ASSERT_TRUE(s.ok()) << s.error().display();
  auto h = history();
  EXPECT_EQ(h.version, 2);
  ASSERT_EQ(h.snapshots.size(), 1u);
  EXPECT_EQ(h.snapshots[0], s.value());
  struct stat st {};
  ASSERT_EQ(::stat(config.history_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(stdfs::exists(dir.path() / "runtime" / "health-history.json.tmp"));
  auto text = slurp(config.history_path);
  EXPECT_EQ(text.rfind("{\n  \"version\": 2,\n  \"snapshots\": [\n    {\n      \"version\": 2,", 0), 0u);
  EXPECT_NE(text.back(), '\n');
}

TEST_F(MonitorTest, HistoryCapKeepsTheNewest) {
  set_up_device();
  RuntimeHealthHistory full;
  // Seeds 96 entries with generated_at_unix 0 to 95. Recording one more drops the oldest, so the
  // front becomes 1 and the size stays 96.
  for (std::uint64_t i = 0; i < 96; ++i) full.snapshots.push_back(samples::sample_snapshot(RuntimeOverall::Healthy, i));
  ASSERT_TRUE(save_health_history(config.history_path, full).ok());
  auto s = record_health_snapshot(config, sources).value();
  auto h = history();
  ASSERT_EQ(h.snapshots.size(), 96u);
  EXPECT_EQ(h.snapshots.front().generated_at_unix, 1u);
  EXPECT_EQ(h.snapshots.back(), s);

  config.max_history_entries = 0;  // acts as 1
  s = record_health_snapshot(config, sources).value();
  h = history();
  ASSERT_EQ(h.snapshots.size(), 1u);
  EXPECT_EQ(h.snapshots[0], s);
}

// A missing file loads as an empty history. A version 1 file with an unknown key still loads, its
// version is raised to 2, and the key is dropped on the next save. Both version and snapshots are
// required: a missing field gives a Json error, and a directory gives an Io error.
TEST_F(MonitorTest, LoadRules) {
  EXPECT_EQ(load_health_history(dir.path() / "missing.json").value(), RuntimeHealthHistory{});
  auto one = samples::sample_snapshot();
  nlohmann::ordered_json j;
  j["extra"] = {{"a", 1}};
  j["version"] = 1;
  // The stored entry comes from a sample's pretty text, so it round-trips into an equal value.
  j["snapshots"] = nlohmann::ordered_json::array({nlohmann::ordered_json::parse(snapshot_to_pretty_text(one))});
  write_health_file(config.history_path, j.dump());
  auto h = load_health_history(config.history_path).value();
  EXPECT_EQ(h.version, 2);
  EXPECT_EQ(h.snapshots, std::vector<RuntimeHealthSnapshot>{one});
  ASSERT_TRUE(save_health_history(config.history_path, h).ok());
  EXPECT_EQ(slurp(config.history_path).find("extra"), std::string::npos);

  write_health_file(config.history_path, R"({"snapshots": []})");
  EXPECT_EQ(load_health_history(config.history_path).error().diagnostic().rfind("Json(", 0), 0u);
  write_health_file(config.history_path, R"({"version": 2})");
  EXPECT_NE(load_health_history(config.history_path).error().display().find("missing field `snapshots`"),
            std::string::npos);
  stdfs::remove(config.history_path);
  stdfs::create_directories(config.history_path);
  EXPECT_EQ(load_health_history(config.history_path).error().diagnostic().rfind("Io(", 0), 0u);
}

// History that fails to parse is renamed to a health-history.json.corrupt- name with its bytes
// unchanged. One WARN line naming that path is logged, and the new history holds only the fresh
// snapshot.
TEST_F(MonitorTest, CorruptHistoryIsMovedAsideAndRecordingGoesOn) {
  set_up_device();
  // An older layout: a stored snapshot without `overall`.
  write_health_file(config.history_path, R"({"version": 1, "snapshots": [{"version": 1, "generated_at_unix": 5}]})");
  std::vector<std::string> lines;
  // The writer captures lines by reference, so it is reset right after the call, before the
  // assertions and before lines goes out of scope.
  log::set_writer([&](std::string_view line) { lines.emplace_back(line); });
  auto s = record_health_snapshot(config, sources);
  log::set_writer({});
  ASSERT_TRUE(s.ok()) << s.error().display();
  EXPECT_EQ(history().snapshots, std::vector<RuntimeHealthSnapshot>{s.value()});

  std::vector<stdfs::path> aside;
  for (const auto& e : stdfs::directory_iterator(dir.path() / "runtime")) {
    if (e.path().filename().string().rfind("health-history.json.corrupt-", 0) == 0) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), R"({"version": 1, "snapshots": [{"version": 1, "generated_at_unix": 5}]})");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("path=" + aside[0].string()), std::string::npos) << lines[0];

  // Invalid UTF-8 is corrupt content too.
  write_health_file(config.history_path, "{\"version\": 2, \"snapshots\": [\xff]}");
  EXPECT_TRUE(record_health_snapshot(config, sources).ok());
  EXPECT_EQ(history().snapshots.size(), 1u);
  // A second copy set aside never replaces the first.
  std::size_t copies = 0;
  for (const auto& e : stdfs::directory_iterator(dir.path() / "runtime")) {
    copies += e.path().filename().string().rfind("health-history.json.corrupt-", 0) == 0;
  }
  EXPECT_EQ(copies, 2u);
}

// Even a directory at the history path is renamed aside as a whole with its contents kept, and a
// new file is written in its place.
TEST_F(MonitorTest, UnreadableHistoryIsMovedAsideToo) {
  set_up_device();
  // A directory where the file should be cannot be read; it is set aside like bad content.
  stdfs::create_directories(stdfs::path(config.history_path) / "left-behind");
  auto s = record_health_snapshot(config, sources);
  ASSERT_TRUE(s.ok()) << s.error().display();
  EXPECT_EQ(history().snapshots, std::vector<RuntimeHealthSnapshot>{s.value()});
  std::size_t aside = 0;
  for (const auto& e : stdfs::directory_iterator(dir.path() / "runtime")) {
    if (e.path().filename().string().rfind("health-history.json.corrupt-", 0) == 0) {
      ++aside;
      EXPECT_TRUE(stdfs::exists(e.path() / "left-behind"));
    }
  }
  EXPECT_EQ(aside, 1u);
}

TEST_F(MonitorTest, UnreadableHistoryThatCannotBeMovedFailsTheRecord) {
  set_up_device();
  // 240 h plus .json is 245 bytes. Any set-aside name adds ".corrupt-" and more, which passes the
  // usual 255-byte name limit.
  config.history_path = (dir.path() / "runtime" / (std::string(240, 'h') + ".json")).string();
  stdfs::create_directories(config.history_path);
  // The rename fails, so the record returns an I/O error and the directory stays where it was.
  auto s = record_health_snapshot(config, sources);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display().rfind("I/O error: ", 0), 0u) << s.error().display();
  EXPECT_TRUE(stdfs::is_directory(config.history_path));
}

// Same overlong name, but with bad content. The failed rename makes the record return the parse
// error rather than a rename error, and the file's bytes stay untouched.
TEST_F(MonitorTest, FailedMoveAsideFailsTheRecordWithTheParseError) {
  set_up_device();
  // A name so long that the set-aside name cannot exist.
  config.history_path = (dir.path() / "runtime" / (std::string(240, 'h') + ".json")).string();
  write_health_file(config.history_path, "not json");
  auto s = record_health_snapshot(config, sources);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().diagnostic().rfind("Json(", 0), 0u) << s.error().diagnostic();
  EXPECT_EQ(slurp(config.history_path), "not json");
}

}  // namespace
}  // namespace ov::health

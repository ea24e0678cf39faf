/*
 * Pins the bridge state file: its exact pretty-printed bytes with every key present even when
 * null, its private mode, what the reader accepts, and which error kind each rejection carries.
 * Saves go through a temp file that a stale leftover cannot block. A concurrency test runs three
 * writers and one reader at once and requires every save to succeed and every load to see a whole
 * state. IdentityTest covers load_cloud_bridge_identity_state. It gives the stored device id only
 * when bootstrap setup is complete, a cloud config exists and the id is not blank.
 */
#include "daemon/cloud_link/bridge_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "common/bootstrap_state.hpp"
#include "common/fs.hpp"
#include "support/temp_dir.hpp"

namespace ov::cloud_link {
namespace {

using ::testing::HasSubstr;

// Every key is written, unset ones as null, and version is 1 even for a default state.
constexpr const char* kDefaultText =
    "{\n"
    "  \"version\": 1,\n"
    "  \"device_id\": null,\n"
    "  \"device_name\": null,\n"
    "  \"claim_code\": null,\n"
    "  \"claim_state\": null,\n"
    "  \"claim_token\": null,\n"
    "  \"credential_exchange_path\": null,\n"
    "  \"device_credential\": null,\n"
    "  \"credential_header_name\": null,\n"
    "  \"registered_at_unix\": null,\n"
    "  \"last_registration_attempt_unix\": null,\n"
    "  \"last_telemetry_attempt_unix\": null,\n"
    "  \"last_telemetry_accepted_unix\": null,\n"
    "  \"last_error\": null\n"
    "}";

std::string read(const std::filesystem::path& p) { return fs::read_file(p).value(); }

// Writes with mode 0644 through the plain atomic writer, so any 0600 seen later comes from the
// bridge state saver itself.
void write(const std::filesystem::path& p, std::string_view text) {
  ASSERT_TRUE(fs::write_file_atomic(p, text, 0644));
}

TEST(BridgeStateTest, MissingFileIsTheDefaultAndSavesAllKeys) {
  ov::test::TempDir dir;
  auto path = dir.path() / "runtime" / "cloud-bridge-state.json";
  // A missing file loads as the default state, not an error, and saving it creates the runtime
  // directory.
  auto loaded = load_cloud_bridge_state(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded.value(), CloudBridgeState{});

  ::umask(0022);
  ASSERT_TRUE(save_cloud_bridge_state(path, loaded.value()));
  EXPECT_EQ(read(path), kDefaultText);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(BridgeStateTest, FullRecordExactBytesAndRoundTrip) {
  ov::test::TempDir dir;
  auto path = dir.path() / "state.json";
  CloudBridgeState s;
  s.device_id = "dev-1";
  // Quotes, a non-ASCII letter, a newline and surrounding spaces must survive escaping and the
  // round trip. The letter is written unescaped, and " cred " is kept untrimmed.
  s.device_name = "kiosk \"é\"";
  s.claim_code = "C-1";
  s.claim_state = "claimed";
  s.claim_token = "tok\n";
  s.credential_exchange_path = "/api/v1/devices/dev-1/credential/exchange";
  s.device_credential = " cred ";
  s.credential_header_name = "X-Yelt-Device-Credential";
  s.registered_at_unix = 1;
  s.last_registration_attempt_unix = 0;
  // The largest u64, written out in full without loss.
  s.last_telemetry_attempt_unix = 18446744073709551615ull;
  s.last_telemetry_accepted_unix = 1700000000;
  s.last_error = "boom";
  ASSERT_TRUE(save_cloud_bridge_state(path, s));
  EXPECT_EQ(read(path),
            "{\n"
            "  \"version\": 1,\n"
            "  \"device_id\": \"dev-1\",\n"
            "  \"device_name\": \"kiosk \\\"é\\\"\",\n"
            "  \"claim_code\": \"C-1\",\n"
            "  \"claim_state\": \"claimed\",\n"
            "  \"claim_token\": \"tok\\n\",\n"
            "  \"credential_exchange_path\": \"/api/v1/devices/dev-1/credential/exchange\",\n"
            "  \"device_credential\": \" cred \",\n"
            "  \"credential_header_name\": \"X-Yelt-Device-Credential\",\n"
            "  \"registered_at_unix\": 1,\n"
            "  \"last_registration_attempt_unix\": 0,\n"
            "  \"last_telemetry_attempt_unix\": 18446744073709551615,\n"
            "  \"last_telemetry_accepted_unix\": 1700000000,\n"
            "  \"last_error\": \"boom\"\n"
            "}");
  EXPECT_EQ(load_cloud_bridge_state(path).value(), s);
}

TEST(BridgeStateTest, ReaderRules) {
  ov::test::TempDir dir;
  auto path = dir.path() / "state.json";

  write(path, "{\"version\": 7}");
  // A version other than 1 discards the whole file and loads the default state instead of failing.
  EXPECT_EQ(load_cloud_bridge_state(path).value(), CloudBridgeState{});

  // Unknown keys, even nested ones, are accepted and then dropped on the next save.
  write(path, "{\"version\": 1, \"note\": {\"deep\": [1, 2]}, \"device_id\": \"d\"}");
  auto extra = load_cloud_bridge_state(path);
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->device_id, "d");
  ASSERT_TRUE(save_cloud_bridge_state(path, extra.value()));
  EXPECT_THAT(read(path), ::testing::Not(HasSubstr("note")));

  // The positional form has fourteen slots in the written key order. The second slot is device_id
  // and the tenth registered_at_unix.
  write(path, "[1,\"d\",null,null,null,null,null,null,null,5,null,null,null,null]");
  auto array = load_cloud_bridge_state(path);
  ASSERT_TRUE(array);
  EXPECT_EQ(array->device_id, "d");
  EXPECT_EQ(array->registered_at_unix, 5u);

  // Each rejection must be a JSON error. version is required and must fit u16, so 70000, -1 and
  // 1.5 are refused. Timestamps must not be negative, string fields must be strings, the array
  // form needs all fourteen slots, and truncated text fails at end of input.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"{}", "JSON error: missing field `version` at line 1 column 2"},
      {"{\"version\":1,\"device_id\":null,\"device_id\":\"x\"}", "JSON error: duplicate field `device_id`"},
      {"{\"version\":70000}", "JSON error: invalid value: integer `70000`, expected u16"},
      {"{\"version\":-1}", "JSON error: invalid value: integer `-1`, expected u16"},
      {"{\"version\":1.5}", "JSON error: invalid type: floating point `1.5`, expected u16"},
      {"{\"version\":1,\"registered_at_unix\":-3}", "JSON error: invalid value: integer `-3`, expected u64"},
      {"{\"version\":1,\"device_id\":5}", "JSON error: invalid type: integer `5`, expected a string"},
      {"[1,null]", "JSON error: invalid length 2, expected struct CloudBridgeState with 14 elements"},
      {"\"state\"", "JSON error: invalid type: string \"state\", expected struct CloudBridgeState"},
      {"{\"version\":1", "JSON error: EOF while parsing an object"},
  };
  for (const auto& c : cases) {
    write(path, c.text);
    auto r = load_cloud_bridge_state(path);
    ASSERT_FALSE(r) << c.text;
    EXPECT_THAT(r.error().display(), HasSubstr(c.message)) << c.text;
    EXPECT_TRUE(std::holds_alternative<json::JsonError>(r.error().variant())) << c.text;
  }

  // A byte that is not valid UTF-8 inside a string is reported as an I/O error, not a JSON error.
  write(path, "{\"version\":1,\"device_id\":\"\xff\"}");
  auto not_text = load_cloud_bridge_state(path);
  ASSERT_FALSE(not_text);
  EXPECT_TRUE(std::holds_alternative<IoError>(not_text.error().variant()));

  // Loading from a path that is a directory also fails as an I/O error.
  auto a_directory = dir.path() / "dir.json";
  std::filesystem::create_directory(a_directory);
  auto unreadable = load_cloud_bridge_state(a_directory);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(std::holds_alternative<IoError>(unreadable.error().variant()));
}

TEST(BridgeStateTest, SaveReplacesAStaleTempAndClearDropsTheCredential) {
  ov::test::TempDir dir;
  CloudSyncConfig config;
  config.bridge_state_path = (dir.path() / "runtime" / "cloud-bridge-state.json").string();
  std::filesystem::create_directories(dir.path() / "runtime");
  // A leftover .json.tmp next to the target is replaced by the save. Clearing drops only the
  // credential and its header name, keeps the claim token, and saves the result.
  write(dir.path() / "runtime" / "cloud-bridge-state.json.tmp", "stale");
  CloudBridgeState s;
  s.device_id = "d";
  s.device_credential = "c";
  s.credential_header_name = "h";
  s.claim_token = "t";
  ASSERT_TRUE(clear_device_credential(config, s));
  EXPECT_FALSE(s.device_credential);
  EXPECT_FALSE(s.credential_header_name);
  auto on_disk = load_cloud_bridge_state(config.bridge_state_path).value();
  EXPECT_EQ(on_disk, s);
  EXPECT_EQ(on_disk.claim_token, "t");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "runtime" / "cloud-bridge-state.json.tmp"));

  // A failed save leaves the target as it was and reports an I/O error.
  std::filesystem::create_directory(dir.path() / "runtime" / "cloud-bridge-state.json.tmp");
  s.device_credential = "new";
  auto failed = save_cloud_bridge_state(config.bridge_state_path, s);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::holds_alternative<IoError>(failed.error().variant()));
  EXPECT_EQ(load_cloud_bridge_state(config.bridge_state_path).value(), on_disk);
}

// When the cloud rejects the credential, the main loop and both bridge threads clear,
// exchange and save within the same moment. Every one of those saves succeeds, a load made
// meanwhile always reads a whole state, and the file ends with one task's last save.
TEST(BridgeStateTest, SavesFromTheLoopAndBothBridgesAtOnceAllLand) {
  ov::test::TempDir dir;
  CloudSyncConfig config;
  config.bridge_state_path = (dir.path() / "runtime" / "cloud-bridge-state.json").string();
  // Each task and round gives a distinct credential, cred-T-R, so the final file shows which save
  // landed last.
  const auto state_of = [](int task, int round) {
    CloudBridgeState s;
    s.device_id = "device-1";
    s.claim_token = "claim";
    s.device_credential = "cred-" + std::to_string(task) + "-" + std::to_string(round);
    s.credential_header_name = "x-device-credential";
    s.claim_state = "claimed";
    return s;
  };
  CloudBridgeState first = state_of(0, 0);
  ASSERT_TRUE(save_cloud_bridge_state(config.bridge_state_path, first));

  constexpr int kTasks = 3;
  constexpr int kRounds = 100;
  std::mutex lock;
  std::vector<std::string> failures;
  // Failures from any thread are collected under the mutex and capped at five entries.
  const auto note = [&](std::string what) {
    std::lock_guard<std::mutex> hold(lock);
    if (failures.size() < 5) failures.push_back(std::move(what));
  };
  std::atomic<bool> done{false};
  // Loads without pause until the writers finish. A failed load, or a state without the device id,
  // would mean a partial file was read.
  std::thread loader([&] {
    while (!done.load()) {
      auto loaded = load_cloud_bridge_state(config.bridge_state_path);
      if (!loaded) {
        note("load: " + loaded.error().display());
      } else if (loaded->device_id != "device-1") {
        note("load gave a state without the device id");
      }
    }
  });
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        CloudBridgeState s = state_of(t, r);
        // Each round saves the cleared form first, then the full one, so every task's last save
        // carries a credential.
        s.device_credential.reset();
        s.credential_header_name.reset();
        if (auto cleared = save_cloud_bridge_state(config.bridge_state_path, s); !cleared) {
          note("clear: " + cleared.error().display());
        }
        if (auto saved = save_cloud_bridge_state(config.bridge_state_path, state_of(t, r)); !saved) {
          note("save: " + saved.error().display());
        }
      }
    });
  }
  for (auto& t : tasks) t.join();
  // Set only after every writer has joined, so the loader runs for the whole write phase.
  done = true;
  loader.join();
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  auto last = load_cloud_bridge_state(config.bridge_state_path);
  ASSERT_TRUE(last);
  ASSERT_TRUE(last->device_credential);
  // Whichever task saved last, its last round is 99, so the credential must end with -99.
  EXPECT_THAT(*last->device_credential, ::testing::EndsWith("-" + std::to_string(kRounds - 1)));
}

// Points the bootstrap state and the bridge state into one temp directory. write_bootstrap and
// write_bridge then set the two inputs the identity lookup combines.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.state_path = (dir_.path() / "bootstrap-state.json").string();
    CloudSyncConfig cloud;
    cloud.bridge_state_path = (dir_.path() / "cloud-bridge-state.json").string();
    config_.cloud = cloud;
  }
  void write_bootstrap(bool setup_complete) {
    BootstrapState b;
    b.version = 1;
    b.device.hostname = "kiosk";
    b.setup_complete = setup_complete;
    write(config_.state_path, json::to_pretty(b));
  }
  void write_bridge(std::optional<std::string> device_id) {
    CloudBridgeState s;
    s.device_id = std::move(device_id);
    ASSERT_TRUE(save_cloud_bridge_state(config_.cloud->bridge_state_path, s));
  }
  ov::test::TempDir dir_;
  RuntimeDaemonConfig config_;
};

TEST_F(IdentityTest, GivesTheStoredIdOnlyWhenEverythingIsInPlace) {
  // With no bootstrap file, or with setup not complete, there is no identity. Once setup is
  // complete, the id comes back exactly as stored, spaces included, both on its own and inside the
  // state.
  EXPECT_EQ(load_cloud_bridge_identity_state(config_).value(), std::nullopt);  // no bootstrap state
  write_bootstrap(false);
  write_bridge(" dev-1 ");
  EXPECT_EQ(load_cloud_bridge_identity_state(config_).value(), std::nullopt);
  write_bootstrap(true);
  auto identity = load_cloud_bridge_identity_state(config_);
  ASSERT_TRUE(identity);
  ASSERT_TRUE(identity.value());
  EXPECT_EQ(identity.value()->device_id, " dev-1 ");
  EXPECT_EQ(identity.value()->state.device_id, " dev-1 ");

  // A whitespace-only or absent id gives no identity. Blankness is judged on the trimmed id even
  // though the returned id is not trimmed.
  write_bridge("   ");
  EXPECT_EQ(load_cloud_bridge_identity_state(config_).value(), std::nullopt);
  write_bridge(std::nullopt);
  EXPECT_EQ(load_cloud_bridge_identity_state(config_).value(), std::nullopt);

  // A config without cloud settings gives no identity even though the bridge file holds a valid
  // id.
  auto no_cloud = config_;
  no_cloud.cloud.reset();
  write_bridge("dev-1");
  EXPECT_EQ(load_cloud_bridge_identity_state(no_cloud).value(), std::nullopt);
}

TEST_F(IdentityTest, ErrorsKeepTheirKind) {
  // A broken bootstrap file is wrapped as a device state error around its JSON error, while a
  // broken bridge file shows its JSON error. Both are errors, not a missing identity.
  write(config_.state_path, "{");
  auto bad_bootstrap = load_cloud_bridge_identity_state(config_);
  ASSERT_FALSE(bad_bootstrap);
  EXPECT_THAT(bad_bootstrap.error().display(), HasSubstr("device state error: JSON error: "));

  write_bootstrap(true);
  write(config_.cloud->bridge_state_path, "{}");
  auto bad_bridge = load_cloud_bridge_identity_state(config_);
  ASSERT_FALSE(bad_bridge);
  EXPECT_THAT(bad_bridge.error().display(), HasSubstr("JSON error: missing field `version`"));
}

}  // namespace
}  // namespace ov::cloud_link

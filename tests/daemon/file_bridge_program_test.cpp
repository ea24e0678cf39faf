// The built program in loop mode serving the cloud file manager ("full" mode on a temp
// folder) against the loopback fake cloud; every state path in a temp directory.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "common/base64.hpp"
#include "daemon/cloud_link/bridge_state.hpp"
#include "support/child_process.hpp"
#include "support/cloud_fixture.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_systemctl.hpp"
#include "support/temp_dir.hpp"

namespace ov {
namespace {

namespace stdfs = std::filesystem;

TEST(FileBridgeProgramTest, LoopModeCarriesOutQueuedOperationsAndGoesOnAfterAFailedTick) {
  ov::test::TempDir dir;
  const stdfs::path base = stdfs::canonical(dir.path());
  ov::test::FakeCloud cloud;
  ov::test::FakeSystemctl systemctl{base};
  std::ofstream(base / "bootstrap-state.json")
      << "{\"version\":1,\"device\":{\"hostname\":\"ostrel-box\",\"hardware_model\":\"pi5\","
         "\"serial_number\":\"SN-42\",\"primary_mac\":null,\"supported\":true},\"provisioning\":\"connected\","
         "\"wifi\":{\"ssid\":null,\"hidden\":false,\"country\":null,\"ip_address\":null,\"last_error\":null},"
         "\"setup_complete\":true,\"created_at_unix\":1,\"updated_at_unix\":2}";
  cloud.accept_credential("cred-1");
  const stdfs::path state_path = base / "runtime" / "cloud-bridge-state.json";
  ASSERT_TRUE(cloud_link::save_cloud_bridge_state(state_path, ov::test::registered_bridge_state(cloud, "cred-1")));

  const stdfs::path files = base / "files";
  stdfs::create_directories(files);
  const std::string claim = cloud.device_path("/files/operations/claim-next");
  cloud.fail(claim, 500, 1, "claim store down");
  cloud.queue_reply(claim, ov::test::FakeReply{.status = 200,
                                           .body = "{\"operationId\":\"w1\",\"operation\":\"write_file\",\"mode\":"
                                                   "\"full\",\"path\":\"" + (files / "hello.txt").string() +
                                                   "\",\"contentsBase64\":\"" + base64_encode("hello") + "\"}"});
  cloud.queue_reply(claim, ov::test::FakeReply{.status = 200,
                                           .body = "{\"operationId\":\"l1\",\"operation\":\"list_dir\",\"mode\":"
                                                   "\"full-filesystem\",\"path\":\"" + files.string() + "\"}"});

  std::vector<std::string> env = {"OV_DAEMON_LOG=info", "PATH=/usr/bin:/bin"};
  ov::test::ChildProcess daemon({OV_DAEMON_BINARY,
                             "--cloud-api-base-url", cloud.base_url(),
                             "--cloud-prototype-access-key", "test-access-key",
                             "--cloud-state-path", state_path.string(),
                             "--cloud-outbox-path", (base / "runtime" / "cloud-outbox.json").string(),
                             "--state-path", (base / "bootstrap-state.json").string(),
                             "--setup-root", (base / "setup").string(),
                             "--history-path", (base / "runtime" / "health-history.json").string(),
                             "--update-status-path", (base / "runtime" / "update-status.json").string(),
                             "--systemctl-bin", systemctl.program()},
                            env);
  const std::string done = cloud.device_path("/files/operations/l1/complete");
  for (int i = 0; i < 200 && cloud.count(done) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto out = daemon.kill(SIGTERM);

  ASSERT_EQ(cloud.count(done), 1u) << out.out << out.err;
  EXPECT_NE(out.out.find("WARN ov_daemon: failed to process yelt Cloud file bridge error=Message(\"cloud request to " +
                         cloud.base_url() + claim + " returned HTTP 500: claim store down\")"),
            std::string::npos)
      << out.out;
  std::ifstream in(files / "hello.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
  const auto written = cloud.requests_to(cloud.device_path("/files/operations/w1/complete"));
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].rejection, "");
  const auto listed = cloud.requests_to(done);
  EXPECT_NE(listed[0].body.find("\"summary\":\"Listed files in full-filesystem mode at '" + files.string() + "'.\""),
            std::string::npos)
      << listed[0].body;
  EXPECT_NE(listed[0].body.find("\"name\":\"hello.txt\",\"path\":\"" + (files / "hello.txt").string() +
                                "\",\"sizeBytes\":5"),
            std::string::npos)
      << listed[0].body;
}

}  // namespace
}  // namespace ov

// The built program in loop mode serving the cloud file manager ("full" mode on a temp
// folder) against the loopback fake cloud; every state path in a temp directory.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "common/base64.hpp"
#include "daemon/cloud_link/bridge_state.hpp"
#include "support/child_process.hpp"
#include "support/cloud_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_systemctl.hpp"
#include "support/temp_dir.hpp"

namespace ov {
namespace {

namespace stdfs = std::filesystem;

TEST(FileBridgeProgramTest, LoopModeCarriesOutQueuedOperationsAndGoesOnAfterAFailedTick) {
  ov::test::TempDir dir;
  // Canonical so the paths built below have no symlinked or relative parts and match character for
  // character in reply bodies and log text.
  const stdfs::path base = stdfs::canonical(dir.path());
  ov::test::FakeCloud cloud;
  ov::test::FakeSystemctl systemctl{base};
  ov::test::write_completed_bootstrap_state(base / "bootstrap-state.json");
  cloud.accept_credential("cred-1");
  const stdfs::path state_path = base / "runtime" / "cloud-bridge-state.json";
  // A completed bootstrap state and a saved registered bridge state, holding the credential the
  // fake cloud accepts, let the daemon's loop work against the cloud straight away.
  ASSERT_TRUE(cloud_link::save_cloud_bridge_state(state_path, ov::test::registered_bridge_state(cloud, "cred-1")));

  const stdfs::path files = base / "files";
  stdfs::create_directories(files);
  const std::string claim = cloud.device_path("/files/operations/claim-next");
  // The first claim is answered once with HTTP 500; the loop must log it and go on to the two
  // queued replies, which are served in order after it.
  cloud.fail(claim, 500, 1, "claim store down");
  cloud.queue_reply(claim, ov::test::FakeReply{.status = 200,
                                           .body = "{\"operationId\":\"w1\",\"operation\":\"write_file\",\"mode\":"
                                                   "\"full\",\"path\":\"" + (files / "hello.txt").string() +
                                                   "\",\"contentsBase64\":\"" + base64_encode("hello") + "\"}"});
  // Queued after the write, so the listing runs once hello.txt exists.
  cloud.queue_reply(claim, ov::test::FakeReply{.status = 200,
                                           .body = "{\"operationId\":\"l1\",\"operation\":\"list_dir\",\"mode\":"
                                                   "\"full-filesystem\",\"path\":\"" + files.string() + "\"}"});

  std::vector<std::string> env = {"OV_DAEMON_LOG=info", "PATH=/usr/bin:/bin"};
  ov::test::ChildProcess daemon(ov::test::loop_program_args(OV_DAEMON_BINARY, cloud, base, systemctl.program()), env);
  const std::string done = cloud.device_path("/files/operations/l1/complete");
  // The list completion is the last queued operation, so once it is seen the daemon can be
  // stopped; kill returns the captured stdout and stderr.
  ov::test::eventually([&] { return cloud.count(done) > 0; });
  auto out = daemon.kill(SIGTERM);

  ASSERT_EQ(cloud.count(done), 1u) << out.out << out.err;
  // The warning must name the full claim URL, the status and the cloud's message, which proves the
  // failed tick was logged rather than ending the loop.
  EXPECT_NE(out.out.find("WARN ov_daemon: failed to process yelt Cloud file bridge error=Message(\"cloud request to " +
                         cloud.base_url() + claim + " returned HTTP 500: claim store down\")"),
            std::string::npos)
      << out.out;
  std::ifstream in(files / "hello.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
  const auto written = cloud.requests_to(cloud.device_path("/files/operations/w1/complete"));
  ASSERT_EQ(written.size(), 1u);
  // An empty rejection shows the fake cloud accepted the write completion.
  EXPECT_EQ(written[0].rejection, "");
  const auto listed = cloud.requests_to(done);
  EXPECT_NE(listed[0].body.find("\"summary\":\"Listed files in full-filesystem mode at '" + files.string() + "'.\""),
            std::string::npos)
      << listed[0].body;
  // sizeBytes 5 is the length of "hello" written by the first operation.
  EXPECT_NE(listed[0].body.find("\"name\":\"hello.txt\",\"path\":\"" + (files / "hello.txt").string() +
                                "\",\"sizeBytes\":5"),
            std::string::npos)
      << listed[0].body;
}

}  // namespace
}  // namespace ov

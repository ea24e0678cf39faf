// The loopback fake cloud as a program, for trying the daemon by hand:
//
//   ov-fake-cloud [--port N] [--access-key KEY] [--device-id ID] [--claim-token TOKEN]
//
// Prints "fake cloud listening on http://127.0.0.1:PORT", then one line per request
// ("POST /api/v1/devices/register -> 200"), until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/fake_cloud.hpp"

int main(int argc, char** argv) {
  int port = 0;
  std::string access_key, device_id, claim_token;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    std::string value = argv[i + 1];
    if (opt == "--port") port = std::stoi(value);
    else if (opt == "--access-key") access_key = value;
    else if (opt == "--device-id") device_id = value;
    else if (opt == "--claim-token") claim_token = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server threads start

  ov::test::FakeCloud cloud(port);
  if (cloud.port() <= 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  if (!access_key.empty()) cloud.set_access_key(access_key);
  if (!device_id.empty()) cloud.set_device_id(device_id);
  if (!claim_token.empty()) cloud.set_claim_token(claim_token);
  cloud.set_observer([](const ov::test::RecordedRequest& r) {
    std::printf("%s %s -> %d%s%s\n", r.method.c_str(), r.target.c_str(), r.status,
                r.rejection.empty() ? "" : " ", r.rejection.c_str());
    std::fflush(stdout);
  });
  std::printf("fake cloud listening on %s\n", cloud.base_url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}

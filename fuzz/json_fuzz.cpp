// Arbitrary bytes into the strict reader: the stream reader of the largest cloud records
// (the claim replies of jobs, chat turns, shell commands and file operations among them)
// and of the outbox shape, the parsed-node reader, and load_state on a real file.
// Besides crashes it checks what must always hold:
//   - text that parses is valid UTF-8;
//   - the stream reader and the buffered reader agree on success and on the record;
//   - a record read back from its own compact and pretty text is unchanged.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/bootstrap_state.hpp"
#include "common/json/record.hpp"
#include "daemon/cloud_messages/bridge_claims.hpp"
#include "daemon/cloud_messages/gateway_claim.hpp"
#include "daemon/cloud_messages/remote_job.hpp"
#include "daemon/cloud_messages/telemetry.hpp"
#include "json_shapes.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void both_readers(std::string_view text, const ov::Result<ov::json::Node, ov::json::JsonError>& node) {
  auto streamed = ov::json::from_text<T>(text);
  if (!node) {
    check(!streamed);
    return;
  }
  auto buffered = ov::json::from_node<T>(node.value());
  check(streamed.ok() == buffered.ok());
  if (!streamed) return;
  if constexpr (requires(const T& a) { a == a; }) {
    check(streamed.value() == buffered.value());
    auto again = ov::json::from_text<T>(ov::json::to_compact(streamed.value()));
    check(again && again.value() == streamed.value());
    auto pretty = ov::json::from_text<T>(ov::json::to_pretty(streamed.value()));
    check(pretty && pretty.value() == streamed.value());
  } else {
    (void)ov::json::to_pretty(streamed.value());
  }
}

// The name lives in static storage that is never destroyed, so the exit handler can use it.
char g_state_file[] = "/tmp/ov-json-fuzz-XXXXXX";

std::string state_file() {
  static const bool made = [] {
    int fd = ::mkstemp(g_state_file);
    check(fd >= 0);
    ::close(fd);
    std::atexit([] { ::unlink(g_state_file); });
    return true;
  }();
  (void)made;
  return g_state_file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto node = ov::json::parse(text);
  if (node) check(ov::json::is_valid_utf8(text));

  both_readers<ov::cloud_messages::DeviceTelemetryIngestRequest>(text, node);
  both_readers<ov::cloud_messages::ClaimGatewayTurnResponse>(text, node);
  both_readers<ov::cloud_messages::CloudRemoteJob>(text, node);
  both_readers<ov::cloud_messages::ClaimShellSessionCommandResponse>(text, node);
  both_readers<ov::cloud_messages::ClaimDeviceFileOperationResponse>(text, node);
  both_readers<ov::json_shapes::Outbox>(text, node);
  both_readers<ov::BootstrapState>(text, node);
  if (node) (void)ov::json::to_value(node.value()).dump();

  const std::string path = state_file();
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  check(fd >= 0);
  check(::write(fd, data, size) == static_cast<ssize_t>(size));
  ::close(fd);
  auto state = ov::load_state(path);
  if (state && state.value()) check(ov::json::from_text<ov::BootstrapState>(text).ok());
  return 0;
}

// Text the gateway takes from the runtime's command-line program and from files the
// runtime's user can write. The first byte picks the reader; the rest is its input.
//   0: the echoed-directive stripper. Its answer is a fixed point, has no blank line at
//      either end, no two blank lines in a row and no line with trailing white space.
//   1: the session-id finder. What it finds is found again in itself.
//   2: the session map file. A map that loads is saved and loads back equal.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "daemon/gateway/cli_fallback.hpp"
#include "daemon/gateway/sessions.hpp"
#include "fuzz_files.hpp"

namespace {

using namespace ov::gateway;
using ov::fuzz::check;

void stripped(std::string_view text) {
  const std::string once = strip_echoed_directive_lines(text);
  check(strip_echoed_directive_lines(once) == once);
  if (once.empty()) return;
  std::string_view rest(once);
  bool previous_blank = true;  // so that a blank first line fails too
  for (;;) {
    const auto lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    check(ov::trim_end_unicode_white_space(line) == line);
    check(!(line.empty() && previous_blank));
    previous_blank = line.empty();
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  check(!previous_blank);
}

void session_id(std::string_view text) {
  auto found = first_session_id_in_output(text);
  if (!found) return;
  auto again = first_session_id_in_output(*found);
  check(again && *again == *found);
}

void session_map(std::string_view bytes) {
  static const GatewayPaths paths = [] {
    GatewayPaths p;
    p.session_map = ov::fuzz::scratch_dir() / "gateway-session-map.json";
    p.current_session = ov::fuzz::scratch_dir() / "gateway-current-session.txt";
    p.agent_home = ov::fuzz::scratch_dir() / "home";
    return p;
  }();
  ov::fuzz::write_whole(paths.session_map, bytes);
  auto map = load_gateway_session_map(paths);
  if (!map) return;
  check(save_gateway_session_map(paths, map.value()).ok());
  auto back = load_gateway_session_map(paths);
  check(back && back.value() == map.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: stripped(rest); break;
    case 1: session_id(rest); break;
    default: session_map(rest); break;
  }
  return 0;
}

// The standard output of the runtime's command-line program becomes the chat answer shown
// to the user. The input is that output. What must hold:
//   - the answer is valid UTF-8, has no empty line and no line with white space at either end;
//   - filtering the answer again gives it back unchanged and finds no session id, so it holds
//     none of the banner, prompt or bookkeeping lines the filter drops;
//   - a session id is valid UTF-8, not blank, one line, trimmed, and read back from a
//     "Session:" line of its own.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "daemon/gateway/cli_chat_turn.hpp"
#include "fuzz_files.hpp"

namespace {

using ov::fuzz::check;
using ov::gateway::filter_ostrel_chat_output;

bool trimmed_line(std::string_view s) {
  return !s.empty() && s.find('\n') == std::string_view::npos && ov::trim_unicode_white_space(s) == s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [answer, session] = filter_ostrel_chat_output(std::string(reinterpret_cast<const char*>(data), size));

  check(ov::is_valid_utf8(answer));
  std::string_view rest(answer);
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    check(trimmed_line(rest.substr(0, lf)));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
    check(!rest.empty());
  }

  const auto again = filter_ostrel_chat_output(answer);
  check(again.first == answer && !again.second);

  if (session) {
    check(ov::is_valid_utf8(*session) && trimmed_line(*session));
    const auto read_back = filter_ostrel_chat_output("Session: " + *session + "\n");
    check(read_back.first.empty() && read_back.second == session);
  }
  return 0;
}

/*
 * Checks the agent runtime's session id form with two character-class helpers, one loop per
 * segment.
 */
#include "daemon/agent_config/runtime_interface.hpp"

namespace ov::agent_config {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

}  // namespace

bool is_ostrel_session_id(std::string_view text) {
  // Length and separators are checked first, so the loops can index 0 to 21 unchecked;
  // "12345678_123456_abcdef" passes, while upper-case "ABCDEF" in the last segment fails.
  if (text.size() != 22 || text[8] != '_' || text[15] != '_') return false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (!is_digit(text[i])) return false;
  }
  for (std::size_t i = 9; i < 15; ++i) {
    if (!is_digit(text[i])) return false;
  }
  for (std::size_t i = 16; i < 22; ++i) {
    if (!is_lower_hex(text[i])) return false;
  }
  return true;
}

}  // namespace ov::agent_config

// What the daemon relies on of the agent runtime's command-line program and runs API.
//
// is_ostrel_session_id: true for an agent session id as the program prints it: 22 ASCII
// characters, 8 digits, "_", 6 digits, "_", 6 characters of 0-9 and a-f (lower case only).
#pragma once

#include <string_view>

namespace ov::agent_config {

bool is_ostrel_session_id(std::string_view text);

}  // namespace ov::agent_config

// The `detail` of a gateway log event or stored error: the text cut to 200 characters, then
// redacted when it looks like it carries a secret.
#pragma once

#include <string>
#include <string_view>

#include "common/redact.hpp"
#include "common/text.hpp"

namespace ov::gateway {

inline std::string log_detail(std::string_view text) { return redact_secret_like_text(truncate_text(text, 200)); }

}  // namespace ov::gateway

// The daemon's version, as `ov-daemon --version` prints it.
#pragma once

#include <string_view>

namespace ov {

inline constexpr std::string_view kDaemonVersion = "0.1.0";

}  // namespace ov

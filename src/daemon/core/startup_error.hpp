// The error that ends start-up (or the one-pass mode) with exit status 1: a context text
// and the display texts of its causes, nearest first. main writes format_startup_error()
// to standard error:
//
//   Error: <context>                       no cause: nothing more
//
//   Caused by:
//       <cause>                            one cause, further lines indented by 4
//
//   Caused by:
//       0: <cause>                         two or more: numbers right-aligned in 5
//       1: <cause>                         columns, further lines indented by 7
#pragma once

#include <string>
#include <vector>

#include "daemon/core/error.hpp"

namespace ov {

struct StartupError {
  std::string context;
  std::vector<std::string> causes;

  // A message with no causes.
  static StartupError bare(std::string message);
  // `context` above the error's display text and its own causes.
  static StartupError with_context(std::string context, const DaemonError& error);
};

// The whole text for standard error, from "Error: " to the final line feed.
std::string format_startup_error(const StartupError& error);

}  // namespace ov

/*
 * Builds the errors that end start-up and renders them as the text main writes to standard error.
 * with_context makes the wrapped error's display text the first cause, followed by that error's
 * own causes. format_startup_error picks the layout from the number of causes, and append_indented
 * keeps each cause's later lines aligned under its first.
 */
#include "daemon/core/startup_error.hpp"

#include <cstdio>

namespace ov {
namespace {

// Appends `text`, indenting every line after the first by `indent` spaces.
void append_indented(std::string& out, const std::string& text, std::size_t indent) {
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
}

}  // namespace

StartupError StartupError::bare(std::string message) { return StartupError{std::move(message), {}}; }

StartupError StartupError::with_context(std::string context, const DaemonError& error) {
  // The error's own display text becomes cause 0, ahead of the causes it carries.
  StartupError out{std::move(context), {error.display()}};
  for (auto& cause : error.causes()) out.causes.push_back(std::move(cause));
  return out;
}

std::string format_startup_error(const StartupError& error) {
  std::string out = "Error: " + error.context;
  if (error.causes.size() == 1) {
    out += "\n\nCaused by:\n    ";
    append_indented(out, error.causes.front(), 4);
  } else if (error.causes.size() > 1) {
    out += "\n\nCaused by:";
    for (std::size_t i = 0; i < error.causes.size(); ++i) {
      char number[32];
      // Width 5 plus ": " makes 7 characters after the line feed; for example, cause 0 gives "
      // 0: ", matching the indent of 7 used for its further lines.
      std::snprintf(number, sizeof number, "\n%5zu: ", i);
      out += number;
      append_indented(out, error.causes[i], 7);
    }
  }
  out += '\n';
  return out;
}

}  // namespace ov

/*
 * Renders a JsonError as prose (display) or a quoted debug form (diagnostic); each adds the
 * position only when both line and column are set.
 */
#include "common/json/json_error.hpp"

#include "common/error.hpp"

namespace ov::json {

std::string JsonError::display() const {
  if (line && column) {
    return message + " at line " + std::to_string(*line) + " column " + std::to_string(*column);
  }
  return message;
}

std::string JsonError::diagnostic() const {
  std::string out = "Error(" + quote_debug(message);
  if (line && column) {
    out += ", line: " + std::to_string(*line) + ", column: " + std::to_string(*column);
  }
  return out + ")";
}

}  // namespace ov::json

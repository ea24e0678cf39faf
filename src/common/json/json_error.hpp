// The error of the JSON reader and writer: a message and, when met while parsing text, the
// line and column (both counted from 1) where it was found.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ov::json {

struct JsonError {
  std::string message;
  std::optional<std::size_t> line;
  std::optional<std::size_t> column;

  // The message, then " at line L column C" when the error has a position.
  std::string display() const;
  // Error("message", line: L, column: C)
  std::string diagnostic() const;
  std::vector<std::string> causes() const { return {}; }
};

}  // namespace ov::json

// read_runtime_artifact: reads one JSON file that a setup service left behind (install
// receipt, staged draft, install progress...) under a label used in its error texts. Never
// fails; the outcome has exactly one of three shapes:
//   absent    the path's metadata cannot be read (missing, dangling link, no permission);
//   unusable  present, with `error` "<label> artifact is unreadable: <I/O error>" (a
//             directory, a read failure, invalid UTF-8) or "<label> artifact is not valid
//             JSON: <reader error with line and column>";
//   read      present, with the parsed document of any JSON type in `value` (members in
//             the order of the text, a repeated key kept).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/node.hpp"

namespace ov {

struct RuntimeArtifact {
  bool present = false;
  std::optional<std::string> error;
  std::optional<json::Node> value;
};

RuntimeArtifact read_runtime_artifact(const std::filesystem::path& path, std::string_view label);

}  // namespace ov

// Collects what the logger writes while it lives, each line without its time stamp:
// "INFO ov_daemon: message k=v ...". Sets the filter on creation; on destruction the
// writer goes back to standard output and the filter to "info".
//
//   ov::test::LogCapture log("debug");
//   ... code under test ...
//   EXPECT_NE(log.find("Claimed cloud gateway turn"), "");
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace ov::test {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "info") {
    log::set_filter(filter);
    log::set_writer([this](std::string_view line) {
      auto rest = line.substr(line.find(' ') + 1);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      lines.emplace_back(rest);
    });
  }
  ~LogCapture() {
    log::set_writer(nullptr);
    log::set_filter("info");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The first line that contains `text`, or "".
  std::string find(std::string_view text) const {
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return l;
    }
    return "";
  }

  std::vector<std::string> lines;
};

}  // namespace ov::test

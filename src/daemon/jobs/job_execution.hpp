// What running one claimed remote job produced, before the job cycle reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ov::jobs {

struct CloudJobExecution {
  std::string state;  // "succeeded" or "failed"
  std::string summary;
  // The support-bundle document as JSON text: only the collect-support-bundle job has one,
  // and it makes the cycle upload the bundle instead of sending a terminal report.
  std::optional<std::string> support_bundle;
  // Only the create-ostrel-session job has one; the terminal report carries it.
  std::optional<std::string> ostrel_session_id;
  std::int32_t progress_percent = 100;
  bool operator==(const CloudJobExecution&) const = default;
};

}  // namespace ov::jobs

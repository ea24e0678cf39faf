// The compile-application job: the project, the check that its back end and front end
// build with the device's tools, and the project's compilation log. When a user other than
// the daemon's own owns the data tree (DataTreeWriter::foreign_owner), the project's
// folders and files are given to that user and both builds run as that user, never as root.
#pragma once

#include <string>

#include "daemon/core/error.hpp"
#include "daemon/jobs/data_tree.hpp"

namespace ov::jobs {

// "passed" or "skipped" per check, with the build's output or the reason it was skipped.
struct ApplicationBuildVerification {
  std::string backend_status;
  std::string backend_details;
  std::string frontend_status;
  std::string frontend_details;
};

// ".yelt/compilation-log.json" in the project: sorted pretty JSON, details whole.
DResult<void> write_compilation_log(const DataFolder& project_dir, const ApplicationBuildVerification& verification);

}  // namespace ov::jobs

// The generated full-stack project of a compile-application job: seven folders, then 23
// files (documentation, metadata, front end, back end, database), rewritten in full each
// time; files that others added (such as the front end's node_modules) stay.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/core/error.hpp"
#include "daemon/jobs/compile_payloads.hpp"
#include "daemon/jobs/data_tree.hpp"

namespace ov::jobs {

// The database password of the generated back end when none is configured.
inline constexpr std::string_view kDefaultGeneratedDatabasePassword = "reset-now";

// The paths written, relative to the project folder, in the order written.
const std::vector<std::string>& application_project_files();

// `template_text` with every "@@NAME@@" marker replaced by its value in one pass: a value
// that holds a marker stays as it is.
std::string fill_template(std::string_view template_text,
                          const std::vector<std::pair<std::string_view, std::string>>& values);

// `database_password` is the configured one (trimmed; unset or empty means the default).
DResult<void> materialize_application_project(const DataFolder& project_dir,
                                              const CompileApplicationJobPayload& payload,
                                              const std::string& compiled_at,
                                              const std::optional<std::string>& database_password = std::nullopt);

}  // namespace ov::jobs

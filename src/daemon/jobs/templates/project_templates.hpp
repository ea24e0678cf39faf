// The fixed texts of the generated application project. Markers such as
// @@APPLICATION_NAME@@ are filled in by the project writer (application_project.cpp).
#pragma once

#include <string_view>

namespace ov::jobs::templates {

extern const std::string_view kReadme;
extern const std::string_view kTestsReadme;
extern const std::string_view kPackageJson;
extern const std::string_view kAngularJson;
extern const std::string_view kTsconfigJson;
extern const std::string_view kTsconfigAppJson;
extern const std::string_view kIndexHtml;
extern const std::string_view kMainTs;
extern const std::string_view kStylesCss;
extern const std::string_view kAppComponentTs;
extern const std::string_view kApiCsproj;
extern const std::string_view kAppSettingsJson;
extern const std::string_view kDbContextCs;
extern const std::string_view kWorkItemCs;
extern const std::string_view kWorkItemsControllerCs;
extern const std::string_view kProgramCs;
extern const std::string_view kInitSql;
extern const std::string_view kInitialMigrationSql;

}  // namespace ov::jobs::templates

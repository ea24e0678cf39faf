/*
 * Markdown texts for the generated project: the top-level README, whose only marker is the
 * application name, and a short note for the tests folder.
 */
#include "daemon/jobs/templates/project_templates.hpp"

namespace ov::jobs::templates {

const std::string_view kReadme = R"(# @@APPLICATION_NAME@@

This project was compiled by yelt from Application discovery sessions.

## Stack

- Frontend: Angular 20
- Backend: ASP.NET 8 + Entity Framework Core
- Database: MySQL 8

## Build status

See `.yelt/compilation-log.json` for the latest compilation and verification details.
)";

const std::string_view kTestsReadme = R"(Add deterministic frontend and backend tests for the generated application here.
)";

}  // namespace ov::jobs::templates

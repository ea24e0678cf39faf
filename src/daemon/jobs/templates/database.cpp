/*
 * SQL texts for the generated application's MySQL database, each defining the same work_items
 * table.
 */
#include "daemon/jobs/templates/project_templates.hpp"

namespace ov::jobs::templates {

const std::string_view kInitSql = R"(CREATE DATABASE IF NOT EXISTS yelt_generated;
USE yelt_generated;

CREATE TABLE IF NOT EXISTS work_items (
    id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    title VARCHAR(255) NOT NULL,
    status VARCHAR(64) NOT NULL DEFAULT 'todo',
    created_at_utc DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)
);
)";

// Unlike the init script it neither creates nor selects a database and fails if the table already
// exists.
const std::string_view kInitialMigrationSql = R"(CREATE TABLE work_items (
    id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    title VARCHAR(255) NOT NULL,
    status VARCHAR(64) NOT NULL DEFAULT 'todo',
    created_at_utc DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)
);
)";

}  // namespace ov::jobs::templates

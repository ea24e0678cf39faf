/*
 * Builds the generated project from a compile-application payload. Payload fields become escaped
 * marker values, fill_template substitutes them into the template texts, and a DataTreeWriter
 * writes the folders and then each file in the order of application_project_files. The JSON
 * metadata files are serialized from small structs through their json_fields records. Writing
 * stops at the first failed step, and whatever was already written stays.
 */
#include "daemon/jobs/application_project.hpp"

#include <cstdint>

#include "common/json/record.hpp"
#include "common/text.hpp"
#include "daemon/jobs/templates/project_templates.hpp"

namespace ov::jobs {
namespace {

constexpr std::string_view kConnectionStringPrefix =
    "server=localhost;port=3306;database=yelt_generated;user=yelt;password=";

// The JSON objects below are written with their keys in ascending order.
struct ProjectStack {
  std::string backend = "ASP.NET 8";
  std::string database = "MySQL 8";
  std::string frontend = "Angular 20";
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = ProjectStack;
    return record("ProjectStack", field("backend", &S::backend), field("database", &S::database),
                  field("frontend", &S::frontend));
  }
};

// Filled by aggregate initialization in declaration order, so reordering the fields would silently
// move values between members of the same type, such as the four leading strings.
struct ProjectManifest {
  std::string application_id;
  std::string application_name;
  std::string compiled_at_iso;
  std::string project_slug;
  std::uint64_t session_source_count = 0;
  ProjectStack stack;
  std::string theme;
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = ProjectManifest;
    return record("ProjectManifest", field("applicationId", &S::application_id),
                  field("applicationName", &S::application_name), field("compiledAtIso", &S::compiled_at_iso),
                  field("projectSlug", &S::project_slug), field("sessionSourceCount", &S::session_source_count),
                  field("stack", &S::stack), field("theme", &S::theme));
  }
};

struct ThemeSelection {
  std::string theme;
  static constexpr auto json_fields() {
    using namespace ov::json;
    return record("ThemeSelection", field("theme", &ThemeSelection::theme));
  }
};

struct LatestDiff {
  std::string compiled_at_iso;
  std::string project_slug;
  std::string summary = "Latest deterministic project scaffold emitted by yelt.";
  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = LatestDiff;
    return record("LatestDiff", field("compiledAtIso", &S::compiled_at_iso), field("projectSlug", &S::project_slug),
                  field("summary", &S::summary));
  }
};

// The inside of a JSON string literal.
std::string json_string_body(const std::string& text) {
  // Serializes the text as a compact JSON string and drops its first and last characters, the
  // quotes; a"b becomes a\"b, ready to sit between quotes that the template already has.
  std::string quoted = json::to_compact(text);
  return quoted.substr(1, quoted.size() - 2);
}

std::string escape_with(const std::string& text, std::string_view specials) {
  std::string out;
  for (char c : text) {
    // Bytes outside the special set pass through unchanged, including every byte of a multi-byte
    // UTF-8 character.
    if (specials.find(c) == std::string_view::npos) {
      out += c;
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // The remaining specials become decimal character references of their byte value: '{'
      // becomes &#123; and '`' becomes &#96;.
      default: out += "&#" + std::to_string(static_cast<unsigned char>(c)) + ";"; break;
    }
  }
  return out;
}

// Text in an HTML element or attribute.
std::string html_text(const std::string& text) { return escape_with(text, "&<>\""); }
// Text in the component's inline template: the template literal's own specials and
// Angular's braces become character references too.
std::string component_text(const std::string& text) { return escape_with(text, "&<>\"{}\\`$"); }

}  // namespace

// Built once on first call. materialize_application_project depends on these index positions: it
// writes entries 0 to 6 by hand and entries 7 to 22 from its template array.
const std::vector<std::string>& application_project_files() {
  static const std::vector<std::string> files = {
      "README.md",
      "tests/README.md",
      "yelt.manifest.json",
      ".yelt/builder-prompt.md",
      ".yelt/session-sources.json",
      ".yelt/theme-selection.json",
      ".yelt/diff-history/latest.json",
      "frontend/package.json",
      "frontend/angular.json",
      "frontend/tsconfig.json",
      "frontend/tsconfig.app.json",
      "frontend/src/index.html",
      "frontend/src/main.ts",
      "frontend/src/styles.css",
      "frontend/src/app/app.component.ts",
      "backend/Yelt.Generated.Api.csproj",
      "backend/appsettings.json",
      "backend/Data/ApplicationDbContext.cs",
      "backend/Models/WorkItem.cs",
      "backend/Controllers/WorkItemsController.cs",
      "backend/Program.cs",
      "database/init.sql",
      "database/migrations/001_initial_schema.sql",
  };
  return files;
}

std::string fill_template(std::string_view text, const std::vector<std::pair<std::string_view, std::string>>& values) {
  std::string out;
  out.reserve(text.size() + 256);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find("@@", pos);
    // When there is no opening or no closing "@@", the loop stops, and the code after it copies
    // the rest verbatim.
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find("@@", open + 2);
    if (close == std::string_view::npos) break;
    // Take "a@@x@@NAME@@b" with only NAME known. "x" is not a marker, so "a@@" is copied and the
    // search resumes at the second "@@", which now opens @@NAME@@. The result is "a@@x" followed
    // by NAME's value and then "b".
    const std::string_view name = text.substr(open + 2, close - open - 2);
    const std::string* value = nullptr;
    // Every pair is scanned without stopping, so when two pairs share a name, the last one wins.
    for (const auto& [k, v] : values) {
      if (k == name) value = &v;
    }
    if (!value) {  // not a marker: keep the first "@@" and look again after it
      out.append(text.substr(pos, open + 2 - pos));
      pos = open + 2;
      continue;
    }
    out.append(text.substr(pos, open - pos));
    out += *value;
    pos = close + 2;
  }
  out.append(text.substr(pos));
  return out;
}

DResult<void> materialize_application_project(const DataFolder& project_dir, const CompileApplicationJobPayload& p,
                                              const std::string& compiled_at,
                                              const std::optional<std::string>& database_password) {
  // Backticks in the description become apostrophes before any escaping; a missing description
  // gets a stock sentence.
  std::string description = p.description.value_or("Compiled from yelt discovery sessions.");
  for (char& c : description) {
    if (c == '`') c = '\'';
  }
  const std::string theme = p.theme.value_or("default curated theme");
  const std::uint64_t sessions = p.session_sources.size();
  std::string password(database_password ? trim_unicode_white_space(*database_password) : std::string_view());
  if (password.empty()) password = kDefaultGeneratedDatabasePassword;

  namespace t = templates;
  // Each marker gets the escaping of the place it lands. The slug and the connection string become
  // JSON string bodies, the title HTML text, and the heading and description component text.
  // APPLICATION_NAME goes in raw. Both slug markers use the payload's project_slug as given, not
  // the normalized folder name.
  const std::vector<std::pair<std::string_view, std::string>> values = {
      {"APPLICATION_NAME", p.application_name},
      {"PACKAGE_NAME", json_string_body(p.project_slug)},
      {"PROJECT_KEY", json_string_body(p.project_slug)},
      {"TITLE", html_text(p.application_name)},
      {"HEADING", component_text(p.application_name)},
      {"DESCRIPTION", component_text(description)},
      {"SESSION_COUNT", std::to_string(sessions)},
      {"CONNECTION_STRING", json_string_body(std::string(kConnectionStringPrefix) + password)},
  };
  auto fill = [&](std::string_view text) { return fill_template(text, values); };

  DataTreeWriter w(project_dir);
  for (const char* dir : {"frontend/src/app", "backend/Controllers", "backend/Data", "backend/Models",
                          "database/migrations", "tests", ".yelt/diff-history"}) {
    OV_TRY(w.make_dirs(dir));
  }
  const auto& f = application_project_files();
  // Each OV_TRY returns the writer's error at once, so a failure leaves earlier files in place and
  // later ones unwritten.
  OV_TRY(w.write_file(f[0], fill(t::kReadme)));
  // The tests README here and the builder prompt below are written as given, with no marker
  // filling.
  OV_TRY(w.write_file(f[1], t::kTestsReadme));
  // The empty braces keep ProjectStack's defaults, so the stack written is always the fixed one.
  ProjectManifest manifest{p.application_id, p.application_name, compiled_at, p.project_slug, sessions, {}, theme};
  OV_TRY(w.write_file(f[2], json::to_pretty(manifest)));
  OV_TRY(w.write_file(f[3], p.builder_prompt));
  OV_TRY(w.write_file(f[4], source_list_json(p.session_sources)));
  OV_TRY(w.write_file(f[5], json::to_pretty(ThemeSelection{theme})));
  OV_TRY(w.write_file(f[6], json::to_pretty(LatestDiff{compiled_at, p.project_slug})));
  // Holds sixteen texts in the same order as paths 7 to 22 of the file list. Because index i maps
  // to f[7 + i], adding a file means inserting into both lists at matching positions.
  const std::string_view texts[] = {t::kPackageJson, t::kAngularJson,  t::kTsconfigJson,  t::kTsconfigAppJson,
                                    t::kIndexHtml,   t::kMainTs,       t::kStylesCss,     t::kAppComponentTs,
                                    t::kApiCsproj,   t::kAppSettingsJson, t::kDbContextCs, t::kWorkItemCs,
                                    t::kWorkItemsControllerCs, t::kProgramCs, t::kInitSql, t::kInitialMigrationSql};
  for (std::size_t i = 0; i < std::size(texts); ++i) OV_TRY(w.write_file(f[7 + i], fill(texts[i])));
  return Ok();
}

}  // namespace ov::jobs

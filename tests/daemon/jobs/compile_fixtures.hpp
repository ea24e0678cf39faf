// Jobs and payloads shared by the compile-job tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/cloud_messages/remote_job.hpp"

namespace ov::test {

// A claimed job of `kind`; "absent" leaves the payload off.
inline cloud_messages::CloudRemoteJob compile_job(const std::string& kind, const std::string& payload_json) {
  // Id, device, state and timestamps are fixed, so a test varies only the kind and the payload
  // text.
  cloud_messages::CloudRemoteJob job;
  job.id = "job-7";
  job.device_id = "dev-1";
  job.action_kind = kind;
  job.state = "claimed";
  job.created_at_iso = "2026-03-01T09:00:00Z";
  job.updated_at_iso = "2026-03-01T09:05:00Z";
  // The literal "absent" leaves the payload unset; any other text is parsed by nlohmann::json,
  // which throws on malformed JSON, so every fixture must pass valid JSON.
  if (payload_json != "absent") job.payload = json::Value(nlohmann::json::parse(payload_json));
  // A payload of JSON null is dropped as well, so "null" and "absent" reach the readers the same
  // way, and the payload tests expect the same "missing" error for both.
  if (job.payload && job.payload->is_null()) job.payload.reset();
  return job;
}

// Carries every required agent key with no optional field and empty source lists; other forms of
// the same payload are compared against what this one reads to.
inline const std::string kMinimalAgentPayload = R"({
  "agentId": "a1", "agentName": "Helper", "agentSlug": "helper", "agentPath": "",
  "builderPrompt": "", "sessionSources": [], "applicationSources": []})";

// Fills the optional agent fields and uses escaped quotes, a slug with padding and punctuation,
// build statuses that differ only in case, and sources that have or lack their optional keys.
inline const std::string kFullAgentPayload = R"({
  "agentId": "agent-42", "agentName": "Trip Planner", "agentDescription": "Plans \"smart\" trips",
  "agentGoal": "Plan trips for the team.", "agentSlug": "  Trip Planner!! ", "agentPath": "/ignored",
  "builderPrompt": "unused",
  "sessionSources": [
    {"sessionId": "s1", "title": "Kickoff", "ostrelSessionId": "o1", "sourceKind": "chat",
     "sourceName": "Team chat", "state": "tagged", "updatedAtIso": "2026-02-01T10:00:00Z"},
    {"sessionId": "s2", "title": "Review", "sourceKind": "voice", "state": "done",
     "updatedAtIso": "2026-02-02T10:00:00Z"}],
  "applicationSources": [
    {"applicationId": "app-1", "applicationName": "Booking", "applicationDescription": "Books rooms",
     "applicationSlug": "booking", "applicationProjectPath": "/p/booking", "applicationBuildStatus": "succeeded",
     "applicationBuiltAtIso": "2026-02-03T10:00:00Z", "applicationCompilationLogJson": "{\"status\":\"built\"}"},
    {"applicationId": "app-2", "applicationName": "Maps", "applicationSlug": "maps",
     "applicationBuildStatus": "Succeeded"}]})";

// Has a description with backticks, a slug containing a space, an empty projectPath and a builder
// prompt with a blank line and no trailing line feed.
inline const std::string kFullApplicationPayload = R"({
  "applicationId": "app-1", "applicationName": "Room Booker", "description": "Books `rooms` fast",
  "projectSlug": "My App", "projectPath": "", "theme": "ocean",
  "builderPrompt": "Build a room booker.\n\nNo trailing line feed",
  "sessionSources": [
    {"sessionId": "s1", "title": "Kickoff", "ostrelSessionId": "o1", "state": "tagged",
     "updatedAtIso": "2026-02-01T10:00:00Z"},
    {"sessionId": "s2", "title": "Review", "state": "done", "updatedAtIso": "2026-02-02T10:00:00Z"}]})";

// Its slug "tracker" is the folder name the data tree tests expect under Projects.
inline const std::string kMinimalApplicationPayload = R"({
  "applicationId": "app-9", "applicationName": "Tracker", "projectSlug": "tracker", "projectPath": "x",
  "builderPrompt": "", "sessionSources": []})";

// Binary mode returns the bytes unchanged; when the file cannot be opened, nothing is copied and
// the result is an empty string.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Parent folders are made first, so a test can write a deep path into an empty temp folder; the
// temporary stream is flushed and closed at the end of the statement.
inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace ov::test

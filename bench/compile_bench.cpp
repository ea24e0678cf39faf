// Writing a generated application project into a fresh folder, against copying an
// already generated project with `cp -r` in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/cloud_messages/remote_job.hpp"
#include "daemon/jobs/application_project.hpp"
#include "daemon/jobs/compile_payloads.hpp"
#include "support/temp_dir.hpp"

namespace {

// Wraps a fixed compile-application JSON payload in a remote job and reads it back through
// read_compile_application_payload, so both benchmarks write the same project from the same parsed
// payload.
ov::jobs::CompileApplicationJobPayload sample_payload() {
  ov::cloud_messages::CloudRemoteJob job;
  job.action_kind = "compile-application";
  job.payload = ov::json::Value(nlohmann::json::parse(R"({
    "applicationId": "app-1", "applicationName": "Room Booker", "description": "Books rooms",
    "projectSlug": "room-booker", "projectPath": "", "theme": "ocean", "builderPrompt": "Build it.",
    "sessionSources": [{"sessionId": "s1", "title": "Kickoff", "state": "tagged", "updatedAtIso": "now"}]})"));
  return ov::jobs::read_compile_application_payload(job).value();
}

// Each iteration writes into a new folder, p0, p1 and so on, under one temp directory, so no run
// lands on an earlier project. The fixed timestamp makes every project the same.
void BM_MaterializeProject(benchmark::State& state) {
  const auto payload = sample_payload();
  ov::test::TempDir dir;
  std::size_t n = 0;
  for (auto _ : state) {
    const auto folder = ov::jobs::DataFolder{dir.path(), "p" + std::to_string(n++)};
    if (!ov::jobs::materialize_application_project(folder, payload, "2026-03-01T09:05:00Z")) {
      state.SkipWithError("write failed");
    }
  }
}
BENCHMARK(BM_MaterializeProject)->Unit(benchmark::kMicrosecond);

// The source project is written once, outside the timed loop. If that write fails there is nothing
// to copy, hence the return.
void BM_CopyProjectWithCp(benchmark::State& state) {
  const auto payload = sample_payload();
  ov::test::TempDir dir;
  const auto source = ov::jobs::DataFolder{dir.path(), "source"};
  if (!ov::jobs::materialize_application_project(source, payload, "2026-03-01T09:05:00Z")) {
    state.SkipWithError("write failed");
    return;
  }
  // Each iteration copies into a new folder, c0, c1 and so on. Building the command string and the
  // shell that std::system starts both fall inside the timed loop.
  std::size_t n = 0;
  for (auto _ : state) {
    const std::string cmd =
        "cp -r '" + source.path().string() + "' '" + (dir.path() / ("c" + std::to_string(n++))).string() + "'";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
  }
}
BENCHMARK(BM_CopyProjectWithCp)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

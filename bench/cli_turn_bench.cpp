// Cost of a command-line chat turn over the plain cost of running the program: the fake
// agent program `exec cat`s an 8 MiB answer framed by the runtime's banner and session lines;
// the baseline runs `cat` on the same file through the same runner. The difference is the
// turn's own work: decoding, splitting, trimming and filtering the output.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "daemon/core/process.hpp"
#include "daemon/gateway/cli_chat_turn.hpp"
#include "support/temp_dir.hpp"

namespace {

struct Fixture {
  ov::test::TempDir dir;
  std::filesystem::path answer = dir.path() / "answer.txt";
  std::filesystem::path program = dir.path() / "ostrel";

  Fixture() {
    std::ofstream out(answer, std::ios::binary);
    out << "\u256D\u2500 Ostrel Agent v1.4.2 \u2500\u256E\n\u2502 Available Tools: 12 \u2502\n"
           "\u2570\u2500\u2500\u2500\u256F\nQuery: write a long story\n\u2500\u2500\u2500\u2500\n";
    const std::string line = "  The quick brown fox jumps over the lazy dog, and the answer goes on. \u00E9\u4E2D  \n";
    for (std::size_t written = 0; written < 8u * 1024 * 1024; written += line.size()) out << line;
    out << "\nResume this session with:\n  ostrel --resume 20260101_120000_abc123\n"
           "Session: 20260101_120000_abc123\nDuration: 2s\n";
    out.close();
    std::ofstream(program) << "#!/bin/sh\nexec cat '" << answer.string() << "'\n";
    ::chmod(program.c_str(), 0755);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_CliChatTurn(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto turn = ov::gateway::run_ostrel_chat_turn(f.program, "write a long story", "", std::nullopt, std::nullopt,
                                                  std::chrono::seconds(60));
    if (!turn) state.SkipWithError(turn.error().display().c_str());
    benchmark::DoNotOptimize(turn);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::filesystem::file_size(f.answer)));
}

void BM_RunProcessCat(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto run = ov::run_process(ov::ProcessRequest{.program = "cat", .args = {f.answer.string()}});
    if (!run) state.SkipWithError(run.error().display().c_str());
    benchmark::DoNotOptimize(run);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::filesystem::file_size(f.answer)));
}

}  // namespace

BENCHMARK(BM_CliChatTurn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunProcessCat)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

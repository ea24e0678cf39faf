// main() for benchmarks of daemon code: the allocator is set up as ov-daemon sets it up at
// start-up, so that the figures are those of the daemon's process.
#pragma once

#include <benchmark/benchmark.h>

#include "daemon/core/allocator.hpp"

#define OV_DAEMON_BENCHMARK_MAIN()                                           \
  int main(int argc, char** argv) {                                          \
    ov::configure_allocator();                                               \
    benchmark::Initialize(&argc, argv);                                      \
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;        \
    benchmark::RunSpecifiedBenchmarks();                                     \
    benchmark::Shutdown();                                                   \
    return 0;                                                                \
  }

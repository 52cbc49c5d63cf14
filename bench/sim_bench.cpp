// How fast the simulator runs the real loop: simulated seconds per second of
// wall clock, one thread, one seed per iteration.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "tests/sim/run.h"

namespace {

constexpr int64_t kDayMs = 86400 * 1000LL;

void BM_SimulatedSecondsPerSecond(benchmark::State& state) {
  uint64_t seed = 1;
  int64_t simulatedMs = 0;
  for (auto _ : state) {
    const sim::RunResult result = sim::RunSeed(seed++, state.range(0) * kDayMs);
    if (!result.passed) state.SkipWithError(result.report.c_str());
    simulatedMs += result.simulatedMs;
  }
  state.counters["simulated_s_per_s"] =
      benchmark::Counter(static_cast<double>(simulatedMs) / 1000, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SimulatedSecondsPerSecond)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The real supervision loop in a simulated world on virtual time: every
// promise of the README checked after every step, over many seeded runs.
//   WDOG_SIM_SEED=N     replays the one seed N (as a failing run prints it)
//   WDOG_SIM_DAYS=D     simulated days per seed (default 16)
//   WDOG_SIM_SEEDS=S    seeds per run (default 24)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "tests/sim/run.h"

namespace {

constexpr int64_t kDayMs = 86400 * 1000LL;

int64_t FromEnvironment(const char* name, int64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoll(value, nullptr, 10) : fallback;
}

}  // namespace

TEST(Simulation, EveryPromiseHoldsOverAYearOfDeviceLife) {
  const int64_t days = FromEnvironment("WDOG_SIM_DAYS", 16);
  const char* replay = std::getenv("WDOG_SIM_SEED");
  std::vector<uint64_t> seeds;
  if (replay != nullptr && *replay != '\0') {
    seeds.push_back(std::strtoull(replay, nullptr, 10));
  } else {
    // Fresh seeds each run, so that the runs together explore ever more.
    std::mt19937_64 draw(std::random_device{}());
    for (int64_t i = FromEnvironment("WDOG_SIM_SEEDS", 24); i > 0; --i)
      seeds.push_back(draw() >> 16);
  }

  const auto start = std::chrono::steady_clock::now();
  std::atomic<size_t> next{0};
  std::atomic<int64_t> simulatedMs{0};
  std::mutex reports;
  std::vector<std::string> failures;
  sim::Coverage coverage;
  auto work = [&] {
    for (size_t i = next++; i < seeds.size(); i = next++) {
      const sim::RunResult result = sim::RunSeed(seeds[i], days * kDayMs);
      simulatedMs += result.simulatedMs;
      std::lock_guard<std::mutex> lock(reports);
      coverage.Add(result.coverage);
      if (!result.passed) failures.push_back(result.report);
    }
  };
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < std::max(1u, std::min(2u, std::thread::hardware_concurrency())); ++i) {
    workers.emplace_back(work);
  }
  for (std::thread& worker : workers) worker.join();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf("simulation: %lld simulated days, %zu seeds, %.1f s\n",
              static_cast<long long>(simulatedMs / kDayMs), seeds.size(), wall);
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  if (seeds.size() > 1) {
    // Over many seeds, every situation that a promise speaks of came about.
    const std::pair<const char*, int64_t> kSituations[] = {
        {"starts", coverage.starts},
        {"kills", coverage.kills},
        {"kill waits that reached the bound", coverage.killWaitsAtTheBound},
        {"\"restart\" lines acted on", coverage.restartLinesActedOn},
        {"restarts that could not empty the file", coverage.restartsThatCouldNotEmpty},
        {"pauses of the wait after \"restart\"", coverage.exitWaitPauses},
        {"\"die\" seen at a cycle", coverage.diesAtACycle},
        {"\"die\" seen during the wait", coverage.diesDuringAWait},
    };
    for (const auto& [what, count] : kSituations) EXPECT_GT(count, 0) << what;
  }
}

// The real supervision loop in a simulated world on virtual time: every
// promise of doc/heartbeat.md checked after every step, over many seeded runs.
//   WDOG_SIM_SEED=N     replays the one seed N (as a failing run prints it)
//   WDOG_SIM_DAYS=D     simulated days per seed (default 16)
//   WDOG_SIM_SEEDS=S    seeds per run (default 24)
//   WDOG_SIM_FRESH=1    fresh seeds instead of the fixed ones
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

// The seeds of this run: the one to replay; fixed ones, so that the suite
// gives the same verdict on every run; or, asked for, fresh ones that explore
// further.
std::vector<uint64_t> Seeds() {
  const char* replay = std::getenv("WDOG_SIM_SEED");
  if (replay != nullptr && *replay != '\0') return {std::strtoull(replay, nullptr, 10)};
  constexpr uint64_t kFixedSeeds = 20261216;
  std::vector<uint64_t> seeds;
  std::mt19937_64 draw(FromEnvironment("WDOG_SIM_FRESH", 0) != 0 ? std::random_device{}()
                                                                 : kFixedSeeds);
  for (int64_t i = FromEnvironment("WDOG_SIM_SEEDS", 24); i > 0; --i) {
    seeds.push_back(draw() >> 16);
  }
  return seeds;
}

struct Totals {
  int64_t simulatedMs = 0;
  std::vector<std::string> failures;
  sim::Coverage coverage;
};

// Runs every seed for days, on two threads where there are two cores.
Totals RunAll(const std::vector<uint64_t>& seeds, int64_t days) {
  Totals totals;
  std::atomic<size_t> next{0};
  std::mutex guard;
  auto work = [&] {
    for (size_t i = next++; i < seeds.size(); i = next++) {
      const sim::RunResult result = sim::RunSeed(seeds[i], days * kDayMs);
      std::lock_guard<std::mutex> lock(guard);
      totals.simulatedMs += result.simulatedMs;
      totals.coverage.Add(result.coverage);
      if (!result.passed) totals.failures.push_back(result.report);
    }
  };
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < std::max(1u, std::min(2u, std::thread::hardware_concurrency())); ++i) {
    workers.emplace_back(work);
  }
  for (std::thread& worker : workers) worker.join();
  return totals;
}

}  // namespace

TEST(Simulation, EveryPromiseHoldsOverAYearOfDeviceLife) {
  const std::vector<uint64_t> seeds = Seeds();
  const auto start = std::chrono::steady_clock::now();
  const Totals totals = RunAll(seeds, FromEnvironment("WDOG_SIM_DAYS", 16));
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const sim::Coverage& coverage = totals.coverage;

  std::printf("simulation: %lld simulated days, %zu seeds, %.1f s\n",
              static_cast<long long>(totals.simulatedMs / kDayMs), seeds.size(), wall);
  for (const std::string& failure : totals.failures) ADD_FAILURE() << failure;
  if (seeds.size() > 1) {
    // Over many seeds, every situation that a promise speaks of came about.
    const std::pair<const char*, int64_t> kSituations[] = {
        {"starts", coverage.starts},
        {"kills", coverage.kills},
        {"kill waits that reached the bound", coverage.killWaitsAtTheBound},
        {"signals refused", coverage.killsRefused},
        {"kills of what appeared during a restart's kill", coverage.killsInALaterPass},
        {"\"restart\" lines acted on", coverage.restartLinesActedOn},
        {"restarts that could not empty the file", coverage.restartsThatCouldNotEmpty},
        {"pauses of the wait after \"restart\"", coverage.exitWaitPauses},
        {"\"die\" seen at a cycle", coverage.diesAtACycle},
        {"\"die\" seen during the wait", coverage.diesDuringAWait},
        {"kills of a newcomer under a pid met before", coverage.killsOfAPidMetBefore},
        {"restarts whose kill passes met their 10 s", coverage.restartsAtTheKillDeadline},
        {"cycles of a watchdog that bears the watched name", coverage.cyclesOfANamedWatchdog},
        {"held processes whose pid a namesake took", coverage.heldPidsTakenByANamesake},
        {"held processes that linger as zombies", coverage.heldZombies},
        {"status records written", coverage.statusRecords},
        {"conditions said", coverage.conditionsSaid},
    };
    for (const auto& [what, count] : kSituations) EXPECT_GT(count, 0) << what;
  }
}

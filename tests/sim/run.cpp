/*
 * Plays one seed to a verdict: a checker and a world are tied to each other, then one supervision
 * loop after another runs in that world until virtual time is up or the checker has failed. Each
 * cycle runs between BeforeCycle and AfterCycle. The world outlives every loop, so a new loop
 * meets the processes and the file that the last one left.
 */
#include "tests/sim/run.h"

#include <random>
#include <sstream>

#include "app/supervision_loop.h"
#include "tests/sim/checker.h"
#include "tests/sim/world.h"

namespace sim {

RunResult RunSeed(uint64_t seed, int64_t simulatedMs) {
  Checker checker;
  World world(seed, checker);
  checker.Attach(world);
  const std::string command = kRestartCommand;
  const std::string heartbeat = kHeartbeatPath;
  const std::string name = kWatchedName;
  while (world.now() < simulatedMs && !checker.failed()) {
    SupervisionLoop loop(world, command, heartbeat, name);
    checker.LoopStarted(loop.watch());
    bool goesOn = true;
    while (goesOn && world.now() < simulatedMs && !checker.failed()) {
      checker.BeforeCycle();
      goesOn = loop.Cycle();
      checker.AfterCycle(goesOn);
    }
    if (goesOn) break;
    world.WatchdogEnded();
    // Started again later, with the "die" line changed or (now and then)
    // still there.
    world.AdvanceTo(world.now() +
                    std::uniform_int_distribution<int64_t>(1000, 600000)(world.random()));
    if (std::bernoulli_distribution(0.8)(world.random())) world.ClearDie();
  }
  RunResult result;
  // May exceed simulatedMs, as the limit is looked at only between cycles and the gap before a new
  // start is not cut to it.
  result.simulatedMs = world.now();
  result.passed = !checker.failed();
  result.coverage = checker.coverage();
  if (!result.passed) {
    std::ostringstream out;
    out << "seed " << seed << ": " << checker.failure() << "\nlast events:\n"
        << checker.Tail() << "replay: WDOG_SIM_SEED=" << seed << " build/tests/wdog_sim\n";
    result.report = out.str();
  }
  return result;
}

}  // namespace sim

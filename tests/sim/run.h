#ifndef WATCHDOG_TESTS_SIM_RUN_H
#define WATCHDOG_TESTS_SIM_RUN_H

#include <cstdint>
#include <string>

#include "tests/sim/checker.h"

namespace sim {

struct RunResult {
  int64_t simulatedMs = 0;
  bool passed = true;
  /// For a failed run: the seed, the property broken, the history's tail.
  std::string report;
  Coverage coverage;
};

/// Runs the real supervision loop in a world drawn from seed for
/// simulatedMs of virtual time, checking every promise after every step. A
/// watchdog that ends ("die") is started again a while later, as a device's
/// start-up would.
RunResult RunSeed(uint64_t seed, int64_t simulatedMs);

}  // namespace sim

#endif

#include <gtest/gtest.h>

#include "linux/linux_system.h"

// Every wait's deadline is taken on this clock: cut to milliseconds, it let
// the instance lock's 1 s wait for a fresh lock file end up to 1 ms early.
TEST(LinuxSystem, SteadyClockKeepsItsNanoseconds) {
  LinuxSystem system;
  bool belowMs = false;
  int64_t last = system.SteadyNs();
  for (int reading = 0; reading < 5; ++reading) {
    system.Pause(1);
    const int64_t now = system.SteadyNs();
    EXPECT_GE(now - last, kNsPerMs);  // a pause lasts its whole time
    belowMs |= now % kNsPerMs != 0;
    last = now;
  }
  EXPECT_TRUE(belowMs);
}

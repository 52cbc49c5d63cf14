#include "linux/clock.h"

#include <ctime>

namespace {

int64_t SteadyNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

void PauseMs(long ms) {
  // Relative sleeps towards a deadline that is checked again after each one:
  // exact however often a signal cuts a sleep short. (An absolute sleep would
  // do the same on a kernel, but a clock-shifting preload such as
  // libfaketime, which the clock tests use, makes it return at once.)
  const int64_t deadline = SteadyNs() + static_cast<int64_t>(ms) * 1000000;
  for (int64_t left = deadline - SteadyNs(); left > 0; left = deadline - SteadyNs()) {
    const timespec pause = {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
  }
}

int64_t SteadySeconds() { return SteadyNs() / 1000000000; }

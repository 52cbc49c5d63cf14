#include "linux/clock.h"

#include <ctime>

#include "linux/linux_system.h"

namespace kernel {

int64_t SteadyNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

time_t WallSeconds() { return time(nullptr); }

void Pause(long ms) {
  // Relative sleeps towards a deadline that is checked again after each one:
  // exact however often a signal cuts a sleep short. (An absolute sleep would
  // do the same on a kernel, but a clock-shifting preload such as
  // libfaketime, which the clock tests use, makes it return at once.)
  const int64_t deadline = SteadyNs() + static_cast<int64_t>(ms) * kNsPerMs;
  for (int64_t left = deadline - SteadyNs(); left > 0; left = deadline - SteadyNs()) {
    const timespec pause = {static_cast<time_t>(left / kNsPerSecond),
                            static_cast<long>(left % kNsPerSecond)};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
  }
}

}  // namespace kernel

int64_t LinuxSystem::SteadyNs() { return kernel::SteadyNs(); }

time_t LinuxSystem::WallSeconds() { return kernel::WallSeconds(); }

void LinuxSystem::Pause(long ms) {
  // The next cycle's heartbeat status stats the path again.
  m_heartbeatConfirmed = false;
  kernel::Pause(ms);
}

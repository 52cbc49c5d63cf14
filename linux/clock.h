#ifndef WATCHDOG_LINUX_CLOCK_H
#define WATCHDOG_LINUX_CLOCK_H

#include <cstdint>
#include <ctime>

// The kernel's clocks, which LinuxSystem's clock methods are, for the code of
// linux/ that waits without a System (the lock's bounded retries).
namespace kernel {

/// CLOCK_MONOTONIC in nanoseconds.
int64_t SteadyNs();
/// time().
time_t WallSeconds();
/// Sleeps ms milliseconds towards a deadline on the monotonic clock, resumed
/// after every signal that cuts it short (the framework's SIGCHLD handler
/// among them).
void Pause(long ms);

}  // namespace kernel

#endif

#ifndef WATCHDOG_LINUX_CLOCK_H
#define WATCHDOG_LINUX_CLOCK_H

#include <cstdint>

/// Sleeps for the whole of ms milliseconds. Signals (the framework's SIGCHLD
/// handler among them) cut a single sleep short; this resumes until the
/// deadline on the monotonic clock has passed.
void PauseMs(long ms);

/// Whole seconds on the monotonic clock, which a step of the system clock
/// does not move.
int64_t SteadySeconds();

#endif

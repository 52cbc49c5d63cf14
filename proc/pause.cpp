/*
 * Sleeps towards one absolute deadline, so interruptions do not add up.
 */
#include "proc/pause.h"

#include <cerrno>
#include <ctime>

void PauseMs(long ms) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += (ms % 1000) * 1000000L;
  // A tv_nsec of a full second is invalid: 0.7 s plus 1500 ms carries to 2.2 s.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

// The least that a steady cycle can ask of the kernel and keep the
// watchdog's promises, one call each, and nothing else:
//   stat             the heartbeat's path: does it still lead to the file
//                    that was walked to (device, inode, owner)?
//   pread            the head of that file, held open for reading
//   pread            the watched process's stat file, held open: its name,
//                    and whether it still runs (a zombie's state, or ESRCH
//                    once it is collected)
//   waitid           an ended child to collect, without waiting
//   clock_nanosleep  the second's pause
// Runs until killed; ends at once with status 1 where a file cannot be held.
#ifndef WATCHDOG_BENCH_FLOOR_LOOP_H
#define WATCHDOG_BENCH_FLOOR_LOOP_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "core/first_line.h"

namespace bench {

[[noreturn]] inline void FloorLoop(const char* heartbeat, const char* watchedPid) {
  const int head = open(heartbeat, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int stat =
      open(("/proc/" + std::string(watchedPid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (head < 0 || stat < 0) _exit(1);
  for (;;) {
    struct stat status;
    // The results go to a volatile, so that no call is left out as unused.
    volatile long kept = ::stat(heartbeat, &status);
    char bytes[kHeartbeatHeadMax];
    kept = pread(head, bytes, sizeof bytes, 0);
    char line[4096];
    kept = pread(stat, line, sizeof line, 0);
    siginfo_t ended{};
    kept = waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT);
    (void)kept;
    const timespec second = {1, 0};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &second, nullptr);
  }
}

}  // namespace bench

#endif

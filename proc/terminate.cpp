#include "proc/terminate.h"

#include <algorithm>
#include <cstring>

#include "proc/system.h"

void TerminateDVR(int64_t pid, const char* expectedName, System& system) {
  // Pinned before the name check: if the check then still finds the name, the
  // pin holds that very process.
  const std::unique_ptr<PinnedProcess> pinned = system.Pin(pid);
  ProcessEntry saved;
  system.CollectEndedChildren();
  if (!system.ReadEntry(pid, saved)) return;
  if (expectedName != nullptr && std::strcmp(saved.name, expectedName) != 0) return;

  // A signal refused (another user's process) would never bring the end
  // that the wait is for.
  if (!pinned->Kill()) return;

  // Each poll reads the one stat file: a whole snapshot per poll would cost a
  // pass over the table several times a second while a process refuses to go.
  const int64_t deadline = system.SteadyNs() + kTerminateWaitLimitMs * kNsPerMs;
  long pause = kTerminatePollFirstMs;
  ProcessEntry now;
  for (;;) {
    system.CollectEndedChildren();
    if (!system.ReadEntry(pid, now) || std::strcmp(now.name, saved.name) != 0) {
      // A child of the watchdog's stays listed until collected: collected
      // now, it no longer shows beside the instance started next.
      system.CollectEndedChild(pid);
      return;
    }
    if (system.SteadyNs() >= deadline) return;
    system.Pause(pause);
    pause = std::min(pause * 2, kTerminatePollMaxMs);
  }
}

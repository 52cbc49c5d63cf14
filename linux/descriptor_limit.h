#ifndef WATCHDOG_LINUX_DESCRIPTOR_LIMIT_H
#define WATCHDOG_LINUX_DESCRIPTOR_LIMIT_H

#include <sys/resource.h>

/// The most descriptors that the watchdog holds open at once, with room to
/// spare: the standard three, the locks, the framework's wake-up pipe, the
/// process directory and one stat file, pins (the watched one with its stat
/// file held), the heartbeat file held (and open for reading) and its walk,
/// the process events' socket and one comm file, the start's pipe. With fewer, a lookup or the
/// heartbeat's read would fail. Beyond these, while the program is missing, a
/// lookup holds the processes' comm files, as many as the soft limit leaves
/// (LinuxSystem::NamesToHold).
constexpr unsigned long kDescriptorsNeeded = 32;

/// The most comm files held while the program is missing. Each pins about
/// 4.4 kB of the kernel's memory, charged to the watchdog's memory cgroup:
/// 4096 of them about 18 MB. Processes beyond these are read as before.
constexpr unsigned long kNamesHeldAtMost = 4096;

/// The descriptor limit that the process was started with, and whether its
/// soft limit was raised since.
struct DescriptorLimit {
  rlimit startedWith{};
  bool raised = false;
};

/// Raises the soft descriptor limit to kDescriptorsNeeded plus
/// kNamesHeldAtMost where it is lower, as far as the hard limit allows (a
/// service's soft limit is commonly 1024, which would hold fewer names than a
/// busy machine has processes); gives the limit that the process had before,
/// for the programs it starts (see RestoreDescriptorLimit).
DescriptorLimit RaiseDescriptorLimit();

/// True when the soft descriptor limit allows kDescriptorsNeeded.
bool HasDescriptorsNeeded();

/// Sets the limit back to what it was before RaiseDescriptorLimit raised it:
/// for a forked child before it execs the program it starts.
/// Async-signal-safe.
void RestoreDescriptorLimit(const DescriptorLimit& limit);

#endif

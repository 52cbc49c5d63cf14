#ifndef WATCHDOG_LINUX_STALE_LOCK_H
#define WATCHDOG_LINUX_STALE_LOCK_H

/// How long an empty unlocked lock file counts as one that its creator is
/// about to lock.
constexpr long kFreshLockMs = 1000;

/// Removes the lock file at path unless a process holds it locked: the
/// framework's checker keeps its file locked for as long as its watchdog
/// runs, so an unlocked file is stale, whatever it holds (a reused pid, "0",
/// "-1", garbage). A symbolic link, a second name of another file, or another
/// kind of file at that path is no lock either. An empty file may be one that
/// another start has just created and is about to lock: it is removed only
/// once it has stayed empty and unlocked for kFreshLockMs, on the kernel's
/// monotonic clock. A file that cannot be opened (another user's) is left for
/// the framework to report.
void RemoveStaleLock(const char* path);

#endif

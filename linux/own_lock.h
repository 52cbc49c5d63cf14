#ifndef WATCHDOG_LINUX_OWN_LOCK_H
#define WATCHDOG_LINUX_OWN_LOCK_H

#include <string>

enum class OwnLock {
  Held,         ///< this process holds it
  AnotherRuns,  ///< another process holds it
  Unavailable,  ///< the file cannot be made or locked here
};

/// Locks the regular file name in directory (created if missing, mode 0600
/// whatever the umask)
/// with an open file description lock. The file is never removed: the kernel
/// drops the lock when its holder ends, however it ends, so there is no
/// stale lock to judge and no removal to race with. The locked descriptor is
/// handed back in kept and must stay open for as long as the lock is held.
OwnLock TakeOwnLock(int directory, const std::string& name, int& kept);

/// The same in this user's own lock directory (OwnLockDirectory, walked from
/// "/" by OpenOwnDirectory for the effective user): Unavailable where the way
/// cannot be trusted. A lock taken is held until the process ends. When
/// given, reason tells why none was had: an errno value,
/// kReasonOthersMayWrite, or 0 when it was.
OwnLock TakeOwnLock(const std::string& name, int* reason = nullptr);

/// Where that lock is, or would be, for the effective user.
std::string OwnLockPath(const std::string& name);

#endif

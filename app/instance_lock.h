#ifndef WATCHDOG_APP_INSTANCE_LOCK_H
#define WATCHDOG_APP_INSTANCE_LOCK_H

#include <memory>
#include <string>
#include <string_view>

class wxSingleInstanceChecker;

/// Where the single-instance lock lives.
constexpr const char* kLockDirectory = "/dev/shm";

/// The lock's file name: the executable's file name without its directory and
/// without its last extension, as the framework names an application
/// ("wdx.v1.bin" gives "wdx.v1", ".wd" stays ".wd"), then the login name.
/// Bytes as given, whatever the locale.
std::string LockName(std::string_view executable, std::string_view login);

enum class InstanceLock {
  Held,         ///< this watchdog holds the file at the path (and its own lock, if it has one)
  OwnOnly,      ///< this watchdog holds its own lock; the path is taken by another user
  AnotherRuns,  ///< another watchdog of this user and name runs
  Unavailable,  ///< no lock can be had (another user's file, no room): run without
};

/// Takes this user's own lock (linux/own_lock.h) where it can be had, then
/// the lock file name in kLockDirectory with the framework's checker, handed
/// back in checker while held. The own lock decides first: another start
/// that holds it runs, whatever another user has put at the path in
/// kLockDirectory, or removed from it, since. Whatever the interleaving of
/// several starts, at most one holds the file at the path, and one that
/// finds another holding either lock gives AnotherRuns. Never blocks for
/// long: every wait is bounded. When given, ownLockReason tells why the own
/// lock could not be had (TakeOwnLock), 0 when it was.
InstanceLock TakeInstanceLock(const std::string& name,
                              std::unique_ptr<wxSingleInstanceChecker>& checker,
                              int* ownLockReason = nullptr);

#endif

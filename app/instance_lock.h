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

/// Who holds a record lock on a lock file, as the kernel tells a new open file
/// description (F_OFD_GETLK). Only a file of this user is a watchdog's lock:
/// the framework refuses any other.
enum class LockHolder {
  This,     ///< this process
  Another,  ///< another process (or an open file description, while it probes)
  Nobody,
  NoFile,
  Foreign,  ///< not this user's file
  Unknown,  ///< not a regular file, or it cannot be opened
};

/// Who holds the file at path. A POSIX lock is released by any close of its
/// file, so when this process holds it, the descriptor that asked is left
/// open and handed back in kept.
LockHolder HolderOf(const char* path, int& kept);

/// Removes the lock file at path unless a process holds it locked: the
/// framework's checker keeps its file locked for as long as its watchdog
/// runs, so an unlocked file is stale, whatever it holds (a reused pid, "0",
/// "-1", garbage). A symbolic link, a second name of another file, or another
/// kind of file at that path is no lock either. An empty file may be one that another start has
/// just created and is about to lock: it is removed only once it has stayed empty and unlocked for
/// kFreshLockMs. A file that cannot be opened (another user's) is left for the framework to report.
void RemoveStaleLock(const char* path);

/// How long an empty unlocked lock file counts as one that its creator is
/// about to lock.
constexpr long kFreshLockMs = 1000;

enum class InstanceLock {
  Held,         ///< this watchdog holds the file at the path
  AnotherRuns,  ///< another process of this user holds it
  Unavailable,  ///< no lock can be had (another user's file, no room): run without
};

/// Takes the lock file name in kLockDirectory with the framework's checker,
/// handed back in checker while held. Whatever the interleaving of several
/// starts, at most one holds the file at the path, and one that finds another
/// holding it gives AnotherRuns. Never blocks for long: every wait is bounded.
InstanceLock TakeInstanceLock(const std::string& name,
                              std::unique_ptr<wxSingleInstanceChecker>& checker);

#endif

#ifndef WATCHDOG_APP_INSTANCE_LOCK_H
#define WATCHDOG_APP_INSTANCE_LOCK_H

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

/// The directory of this user's own lock, as components below "/": one that
/// only root and this user may write, so that no other user can take or
/// block a lock in it. Root's is /run/wdog-locks; another user's is
/// /run/user/<uid>/wdog-locks, which lasts only while that user's runtime
/// directory does (the login manager removes it at the last logout, unless
/// the user lingers).
std::vector<std::string> OwnLockDirectory(uid_t uid);

/// Whether a directory met on the way to the own lock keeps every other user
/// out: a directory (not a link), owned by root or by uid, that neither its
/// group nor others may write.
bool KeepsOthersOut(const struct stat& directory, uid_t uid);

/// Opens the directory reached from the directory from through components,
/// without following a link; each, from included, must keep others out. Only
/// the last component is created (mode 0700) when it is missing. -1 when the
/// way cannot be walked (errno says why) or trusted (errno 0).
int OpenOwnDirectory(const char* from, const std::vector<std::string>& components, uid_t uid);

enum class OwnLock {
  Held,         ///< this process holds it
  AnotherRuns,  ///< another process holds it
  Unavailable,  ///< the file cannot be made or locked here
};

/// Locks the regular file name in directory (created if missing, mode 0600)
/// with an open file description lock. The file is never removed: the kernel
/// drops the lock when its holder ends, however it ends, so there is no
/// stale lock to judge and no removal to race with. The locked descriptor is
/// handed back in kept and must stay open for as long as the lock is held.
OwnLock TakeOwnLock(int directory, const std::string& name, int& kept);

enum class InstanceLock {
  Held,         ///< this watchdog holds the file at the path (and its own lock, if it has one)
  OwnOnly,      ///< this watchdog holds its own lock; the path is taken by another user
  AnotherRuns,  ///< another watchdog of this user and name runs
  Unavailable,  ///< no lock can be had (another user's file, no room): run without
};

/// Takes this user's own lock (see OwnLockDirectory) where it can be had,
/// then the lock file name in kLockDirectory with the framework's checker,
/// handed back in checker while held. The own lock decides first: another
/// start that holds it runs, whatever another user has put at the path in
/// kLockDirectory, or removed from it, since. Whatever the interleaving of
/// several starts, at most one holds the file at the path, and one that
/// finds another holding either lock gives AnotherRuns. Never blocks for
/// long: every wait is bounded. When given, ownLockReason tells why the own
/// lock could not be had: an errno value, kReasonOthersMayWrite, or 0 when
/// it was.
InstanceLock TakeInstanceLock(const std::string& name,
                              std::unique_ptr<wxSingleInstanceChecker>& checker,
                              int* ownLockReason = nullptr);

#endif

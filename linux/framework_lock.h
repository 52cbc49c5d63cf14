#ifndef WATCHDOG_LINUX_FRAMEWORK_LOCK_H
#define WATCHDOG_LINUX_FRAMEWORK_LOCK_H

// The file that the framework's single-instance checker locks: who holds it,
// and whether one can be made where it goes.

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

/// Who locks the file that fd has open, whoever owns it: This, Another,
/// Nobody, or Unknown when the kernel cannot tell.
LockHolder HolderOf(int fd);

/// Whether this process may make a file in directory (access(W_OK)): where it
/// may not, no lock file can be had there.
bool CanMakeLockIn(const char* directory);

#endif

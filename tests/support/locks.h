#ifndef WATCHDOG_TESTS_SUPPORT_LOCKS_H
#define WATCHDOG_TESTS_SUPPORT_LOCKS_H

#include <sys/types.h>

#include <string>

namespace testing_support {

/// A child that holds a POSIX lock on the whole file at path until it is
/// killed, the way a running watchdog's checker does; it takes it after
/// delayMs.
class LockingChild {
 public:
  explicit LockingChild(const std::string& path, int delayMs = 0);
  ~LockingChild();
  LockingChild(const LockingChild&) = delete;
  LockingChild& operator=(const LockingChild&) = delete;
  /// Waits until the child has locked the file (true) or failed to (false).
  bool Locked() const;

 private:
  pid_t m_pid;
  int m_ready;
};

/// A POSIX write lock on the whole file that fd has open, as the framework's
/// checker takes it; false when another process holds one.
bool TakePosixLock(int fd);

/// Whether pid holds a lock on the file at path, as the kernel tells it: a
/// POSIX lock, whose holder F_OFD_GETLK names, or an open file description
/// lock (the own lock's), which it names no pid for: then pid holds it when
/// one of its descriptors of that file (same device and inode) is the
/// description that the lock does not conflict with, asked through a copy of
/// that descriptor (pidfd_getfd).
bool HoldsLock(pid_t pid, const std::string& path);

}  // namespace testing_support

#endif

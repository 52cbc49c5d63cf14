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

}  // namespace testing_support

#endif

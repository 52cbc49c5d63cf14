#include "linux/stale_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "linux/clock.h"
#include "linux/framework_lock.h"
#include "linux/record_lock.h"
#include "proc/system.h"

namespace {

constexpr long kFreshLockPollMs = 10;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Unlinks the file that fd has open, unless a process locks it or the path
// names another file by now. The lock taken meanwhile keeps other removers
// off: one that finds it taken leaves the file alone.
void RemoveUnlocked(const char* path, int fd, const struct stat& opened) {
  struct stat now;
  if (TakeRecordLock(fd) && lstat(path, &now) == 0 && SameFile(now, opened)) {
    unlink(path);
  }
}

}  // namespace

void RemoveStaleLock(const char* path) {
  const int64_t freshUntil = kernel::SteadyNs() + kFreshLockMs * kNsPerMs;
  for (;;) {
    struct stat found;
    if (lstat(path, &found) != 0) return;
    if (S_ISLNK(found.st_mode) || S_ISFIFO(found.st_mode) || S_ISSOCK(found.st_mode) ||
        (S_ISREG(found.st_mode) && found.st_nlink > 1)) {
      unlink(path);  // removes this name only, never the file another name holds
      return;
    }
    if (!S_ISREG(found.st_mode)) return;
    const int fd = open(path, O_RDWR | kLockFileOpenFlags);
    if (fd < 0) return;
    struct stat opened;
    // Root may take over another user's file, which the framework would refuse.
    const LockHolder holder =
        fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) ? HolderOf(fd) : LockHolder::Unknown;
    const bool mayBeFresh = opened.st_size == 0 && kernel::SteadyNs() < freshUntil;
    if (holder == LockHolder::Nobody && !mayBeFresh) RemoveUnlocked(path, fd, opened);
    close(fd);
    if (holder != LockHolder::Nobody || !mayBeFresh) return;
    kernel::Pause(kFreshLockPollMs);
  }
}

#include "linux/framework_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "linux/record_lock.h"

LockHolder HolderOf(int fd) {
  const std::optional<pid_t> holder = RecordLockHolder(fd);
  if (!holder) return LockHolder::Unknown;
  if (*holder == 0) return LockHolder::Nobody;
  return *holder == getpid() ? LockHolder::This : LockHolder::Another;
}

LockHolder HolderOf(const char* path, int& kept) {
  const int fd = open(path, O_RDONLY | kLockFileOpenFlags);
  if (fd < 0) return errno == ENOENT ? LockHolder::NoFile : LockHolder::Unknown;
  struct stat file;
  LockHolder holder = LockHolder::Unknown;
  // A second name of a file is no lock of a watchdog of this name: anyone
  // may link another watchdog's lock here where hard links are not guarded.
  if (fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && file.st_nlink == 1) {
    holder = file.st_uid == getuid() ? HolderOf(fd) : LockHolder::Foreign;
  }
  if (holder == LockHolder::This) {
    kept = fd;
  } else {
    close(fd);
  }
  return holder;
}

bool CanMakeLockIn(const char* directory) { return access(directory, W_OK) == 0; }

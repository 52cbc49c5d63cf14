/*
 * Both calls hand the kernel the same whole-file write lock, one to probe, the other to take it.
 */
#include "linux/record_lock.h"

#include <fcntl.h>

namespace {

struct flock WholeFile() {
  // The zeroes count: l_len 0 reaches the file's end however it grows, and F_OFD commands require
  // l_pid 0.
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;  // from the start, for the whole length
  return lock;
}

}  // namespace

std::optional<pid_t> RecordLockHolder(int fd) {
  struct flock probe = WholeFile();
  if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return std::nullopt;
  return probe.l_type == F_UNLCK ? 0 : probe.l_pid;
}

bool TakeRecordLock(int fd) {
  struct flock lock = WholeFile();
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

#include "linux/own_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "linux/own_lock_directory.h"
#include "linux/record_lock.h"

OwnLock TakeOwnLock(int directory, const std::string& name, int& kept) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return OwnLock::Unavailable;
  }
  const int fd = openat(directory, name.c_str(), O_RDWR | O_CREAT | kLockFileOpenFlags, 0600);
  if (fd < 0) return OwnLock::Unavailable;
  struct stat file;
  OwnLock result = OwnLock::Unavailable;
  if (fstat(fd, &file) == 0 && S_ISREG(file.st_mode)) {
    if (TakeRecordLock(fd)) {
      kept = fd;
      return OwnLock::Held;
    }
    if (errno == EAGAIN || errno == EACCES) result = OwnLock::AnotherRuns;
  }
  close(fd);
  return result;
}

OwnLock TakeOwnLock(const std::string& name) {
  const uid_t uid = geteuid();
  const int directory = OpenOwnDirectory("/", OwnLockDirectory(uid), uid);
  if (directory < 0) return OwnLock::Unavailable;
  int kept = -1;  // open until the process ends, which drops the lock
  const OwnLock own = TakeOwnLock(directory, name, kept);
  close(directory);
  return own;
}

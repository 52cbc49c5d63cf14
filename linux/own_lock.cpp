#include "linux/own_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/status_record.h"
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

std::string OwnLockPath(const std::string& name) {
  std::string path;
  for (const std::string& component : OwnLockDirectory(geteuid())) path += "/" + component;
  return path + "/" + name;
}

OwnLock TakeOwnLock(const std::string& name, int* reason) {
  int ignored = 0;
  int& why = reason != nullptr ? *reason : ignored;
  const uid_t uid = geteuid();
  const int directory = OpenOwnDirectory("/", OwnLockDirectory(uid), uid);
  if (directory < 0) {
    why = errno != 0 ? errno : kReasonOthersMayWrite;
    return OwnLock::Unavailable;
  }
  int kept = -1;  // open until the process ends, which drops the lock
  errno = 0;
  const OwnLock own = TakeOwnLock(directory, name, kept);
  why = own == OwnLock::Held ? 0 : errno != 0 ? errno : kReasonNotOneRegularFile;
  close(directory);
  return own;
}

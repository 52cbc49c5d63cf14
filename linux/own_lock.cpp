#include "linux/own_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/status_record.h"
#include "linux/own_lock_directory.h"
#include "linux/record_lock.h"

namespace {

constexpr mode_t kOwnLockMode = 0600;

// Opens the lock file for writing (the record lock needs it), made if
// missing with mode 0600 whatever the umask. The umask narrows the mode that
// the open gives (0277 makes 0400, which no later start could open for
// writing): a file just made gets its mode whole, and one of this user's
// that an earlier start made so gets back the owner's rights.
int OpenLockFile(int directory, const char* name) {
  int fd = openat(directory, name, O_RDWR | O_CREAT | O_EXCL | kLockFileOpenFlags, kOwnLockMode);
  if (fd >= 0) {
    if (fchmod(fd, kOwnLockMode) == 0) return fd;
    close(fd);
    return -1;
  }
  if (errno != EEXIST) return -1;
  fd = openat(directory, name, O_RDWR | kLockFileOpenFlags);
  if (fd >= 0 || errno != EACCES) return fd;
  const int readable = openat(directory, name, O_RDONLY | kLockFileOpenFlags);
  if (readable < 0) return -1;
  struct stat file;
  const bool repaired = fstat(readable, &file) == 0 && S_ISREG(file.st_mode) &&
                        file.st_uid == geteuid() &&
                        fchmod(readable, (file.st_mode & 07777) | S_IRUSR | S_IWUSR) == 0;
  close(readable);
  return repaired ? openat(directory, name, O_RDWR | kLockFileOpenFlags) : -1;
}

}  // namespace

OwnLock TakeOwnLock(int directory, const std::string& name, int& kept) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return OwnLock::Unavailable;
  }
  const int fd = OpenLockFile(directory, name.c_str());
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

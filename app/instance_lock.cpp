#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void RemoveStaleLock(const char* path) {
  struct stat found;
  if (lstat(path, &found) != 0) return;
  if (S_ISLNK(found.st_mode) || S_ISFIFO(found.st_mode) || S_ISSOCK(found.st_mode)) {
    unlink(path);  // removes the entry itself, never what a link points to
    return;
  }
  if (!S_ISREG(found.st_mode)) return;

  const int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat opened;
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;  // the whole file
  // Taking the lock, rather than asking about it, makes two watchdogs that
  // start at once exclude each other: the one that fails to take it leaves
  // the file to the framework's checker, which then finds the other running.
  if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && fcntl(fd, F_SETLK, &probe) == 0) {
    // Unlinked only while the path still names the file that was probed.
    struct stat now;
    if (lstat(path, &now) == 0 && now.st_dev == opened.st_dev && now.st_ino == opened.st_ino) {
      unlink(path);
    }
  }
  close(fd);  // releases the probe
}

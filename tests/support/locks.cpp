/*
 * Asks the kernel what would conflict with a write lock on a whole file, and from that tells
 * whether a given process holds a lock on it. A POSIX lock names its owner's pid; the lock of an
 * open file description names none, so its holder is sought by copying the process's descriptors.
 * LockingChild holds a POSIX lock in a child process until it is destroyed, and reports it through
 * a pipe.
 */
#include "tests/support/locks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace testing_support {

namespace {

struct flock WholeFile() {
  // Zero l_start and l_len cover the file however it grows, and F_OFD_GETLK needs l_pid to be
  // zero.
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return lock;
}

// The lock that conflicts with a write lock through fd's open file
// description: F_UNLCK when none does.
struct flock Conflicting(int fd) {
  struct flock probe = WholeFile();
  if (fcntl(fd, F_OFD_GETLK, &probe) != 0) probe.l_type = F_UNLCK;
  return probe;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether one of pid's descriptors of the file is the open file description
// that holds its lock: through that description, nothing conflicts.
bool HoldsThroughADescriptor(pid_t pid, const struct stat& file) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  bool holds = false;
  if (DIR* dir = opendir(fds.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      struct stat opened;
      if (entry->d_name[0] == '.' || stat((fds + "/" + entry->d_name).c_str(), &opened) != 0 ||
          !SameFile(opened, file)) {
        continue;
      }
      // The copy shares the open file description and so its lock; opening the file anew would
      // make another description, which conflicts.
      const int copy =
          static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, std::atoi(entry->d_name), 0));
      if (copy < 0) continue;
      holds = Conflicting(copy).l_type == F_UNLCK;
      close(copy);
      if (holds) break;
    }
    closedir(dir);
  }
  close(pidfd);
  return holds;
}

}  // namespace

bool HoldsLock(pid_t pid, const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat file;
  const struct flock holder = Conflicting(fd);
  bool holds = false;
  if (holder.l_type != F_UNLCK && fstat(fd, &file) == 0) {
    // An open file description's lock has no pid.
    holds = holder.l_pid == -1 ? HoldsThroughADescriptor(pid, file) : holder.l_pid == pid;
  }
  close(fd);
  return holds;
}

bool TakePosixLock(int fd) {
  struct flock lock = WholeFile();
  return fcntl(fd, F_SETLK, &lock) == 0;
}

LockingChild::LockingChild(const std::string& path, int delayMs) {
  int ready[2];
  if (pipe(ready) != 0) ready[0] = ready[1] = -1;
  m_pid = fork();
  if (m_pid == 0) {
    close(ready[0]);
    const int fd = open(path.c_str(), O_WRONLY);
    usleep(static_cast<useconds_t>(delayMs) * 1000);
    if (fd < 0 || !TakePosixLock(fd) || write(ready[1], "L", 1) != 1) _exit(1);
    for (;;) pause();
  }
  // With this end left open, Locked would wait forever for a child that exited without the lock.
  close(ready[1]);
  m_ready = ready[0];
}

LockingChild::~LockingChild() {
  // After a failed fork m_pid is -1, and kill with -1 signals every process it may.
  if (m_pid > 0) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  close(m_ready);
}

// Waits for the child's byte, or for its exit, which gives false. A second call finds the byte
// gone and waits for the exit.
bool LockingChild::Locked() const {
  char byte;
  return read(m_ready, &byte, 1) == 1;
}

}  // namespace testing_support

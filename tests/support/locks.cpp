#include "tests/support/locks.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace testing_support {

bool TakePosixLock(int fd) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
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
  close(ready[1]);
  m_ready = ready[0];
}

LockingChild::~LockingChild() {
  if (m_pid > 0) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  close(m_ready);
}

bool LockingChild::Locked() const {
  char byte;
  return read(m_ready, &byte, 1) == 1;
}

}  // namespace testing_support

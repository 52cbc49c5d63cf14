#include "linux/status_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "linux/linux_system.h"
#include "linux/own_lock_directory.h"

std::vector<std::string> StatusDirectory(uid_t uid) {
  if (uid == 0) return {"run", "wdog-status"};
  return {"run", "user", std::to_string(uid), "wdog-status"};
}

std::string StatusFileName(std::string_view applicationName) {
  return std::string(applicationName) + kStatusSuffix;
}

void LinuxSystem::OpenStatusPlace(const std::string& name) {
  const uid_t uid = geteuid();
  m_statusDirectory = Descriptor(OpenOwnDirectory("/", StatusDirectory(uid), uid));
  m_statusName = name;
  // Of this process's own: two watchdogs of one name (one without a lock)
  // never write into each other's file.
  m_statusTemporary = name + "." + std::to_string(getpid()) + ".tmp";
}

// A new file beside the record, renamed over it: the rename replaces the
// name at once. No fsync: the directory is in /run, memory that a crash
// takes with it anyway.
bool LinuxSystem::WriteStatus(const std::string& record) {
  const int dir = m_statusDirectory.get();
  if (dir < 0) return false;
  const char* temporary = m_statusTemporary.c_str();
  // What an earlier process of this pid may have left.
  unlinkat(dir, temporary, 0);
  const Descriptor fd(openat(dir, temporary,
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644));
  if (fd.get() < 0) return false;
  size_t done = 0;
  while (done < record.size()) {
    const ssize_t wrote = write(fd.get(), record.data() + done, record.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += static_cast<size_t>(wrote);
  }
  if (done != record.size() || renameat(dir, temporary, dir, m_statusName.c_str()) != 0) {
    unlinkat(dir, temporary, 0);
    return false;
  }
  return true;
}

void LinuxSystem::Warn(const std::string& line) {
  ssize_t wrote;
  do {
    wrote = write(STDERR_FILENO, line.data(), line.size());
  } while (wrote < 0 && errno == EINTR);
}

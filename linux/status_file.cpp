#include "linux/status_file.h"

#include <unistd.h>

#include <cerrno>

#include "linux/linux_system.h"
#include "linux/own_lock_directory.h"
#include "linux/replace_file.h"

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
}

// No fsync: the directory is in /run, memory that a crash takes with it
// anyway (where /run is on disk, the rename over the old record flushes).
bool LinuxSystem::WriteStatus(const std::string& record) {
  return m_statusDirectory.get() >= 0 &&
         ReplaceFile(m_statusDirectory.get(), m_statusName, record, false);
}

void LinuxSystem::Warn(const std::string& line) {
  ssize_t wrote;
  do {
    wrote = write(STDERR_FILENO, line.data(), line.size());
  } while (wrote < 0 && errno == EINTR);
}

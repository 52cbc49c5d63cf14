#include "linux/proc_reader.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/stat_line.h"
#include "linux/descriptor_limit.h"
#include "linux/directory_entries.h"
#include "linux/linux_system.h"
#include "linux/safe_path.h"

namespace {

// Kernel stat lines are a few hundred bytes; the name is near the start.
constexpr size_t kStatReadMax = 4096;

using StatLine = char[kStatReadMax];

// Parses the length bytes of a stat line read into line; nothing when it is
// not a stat line or the process has ended. The fields point into line.
std::optional<StatFields> LivingStat(const StatLine& line, ssize_t length) {
  if (length <= 0) return std::nullopt;
  auto fields = ParseStatLine(std::string_view(line, static_cast<size_t>(length)));
  if (!fields || HasEnded(*fields)) return std::nullopt;
  return fields;
}

// A process that may run must never count as gone for want of a descriptor.
int OpenStatAt(int dirFd, const char* path) {
  const int fd = openat(dirFd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE)) ExitCouldNotOpenProc();
  return fd;
}

// Reads <dirFd>/<entryName>/stat (entryName may be a whole path) into line and
// parses it; nothing when the process has gone, the file is not a stat line,
// or the process has ended. The fields point into line.
std::optional<StatFields> ReadLivingStat(int dirFd, const char* entryName, StatLine& line) {
  char path[512];
  std::snprintf(path, sizeof path, "%s/stat", entryName);
  const int fd = OpenStatAt(dirFd, path);
  if (fd < 0) return std::nullopt;
  const ssize_t length = read(fd, line, sizeof line);
  close(fd);
  return LivingStat(line, length);
}

void Fill(const StatFields& fields, ProcessEntry& entry) {
  entry.pid = fields.pid;
  entry.startTime = fields.startTime;
  const size_t nameLength = std::min(fields.name.size(), kProcessNameMax);
  std::memcpy(entry.name, fields.name.data(), nameLength);
  entry.name[nameLength] = '\0';
}

// The same into entry; false when there is nothing.
bool ReadStatEntry(int dirFd, const char* entryName, ProcessEntry& entry) {
  StatLine line;
  const auto fields = ReadLivingStat(dirFd, entryName, line);
  if (!fields) return false;
  Fill(*fields, entry);
  return true;
}

// The table's directory, open to be listed; fatal when it cannot be.
int OpenTable(const char* procRoot) {
  const int dir = open(procRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) ExitCouldNotOpenProc();
  return dir;
}

bool IsProcessEntry(const char* name) { return name[0] >= '0' && name[0] <= '9'; }

}  // namespace

void ExitCouldNotOpenProc() {
  std::fprintf(stderr, "[Watchdog]: Fatal error: Could not open /proc!\n");
  std::exit(1);
}

int64_t LinuxSystem::OwnPid() { return getpid(); }

void LinuxSystem::ListProcesses(const std::function<void(const ProcessEntry&)>& each) {
  const Descriptor dir(OpenTable(m_procRoot));
  ProcessEntry entry;
  ForEachEntry(dir.get(), [&](const char* name) {
    if (IsProcessEntry(name) && ReadStatEntry(dir.get(), name, entry)) each(entry);
  });
}

void LinuxSystem::ListPids(const std::function<void(int64_t)>& each) {
  const Descriptor dir(OpenTable(m_procRoot));
  ForEachEntry(dir.get(), [&](const char* name) {
    if (!IsProcessEntry(name)) return;
    char* end = nullptr;
    const long long pid = std::strtoll(name, &end, 10);
    if (*end == '\0' && pid > 0 && pid <= INT32_MAX) each(pid);
  });
}

int LinuxSystem::OpenName(int64_t pid) {
  char path[512];
  std::snprintf(path, sizeof path, "%s/%lld/comm", m_procRoot, static_cast<long long>(pid));
  return OpenStatAt(AT_FDCWD, path);
}

bool LinuxSystem::ReadName(int name, ProcessName& read) {
  // The kernel's name, a line: up to 63 bytes for a kernel thread's.
  char line[sizeof read.bytes + 16];
  // A name file whose process has gone fails (ESRCH), also once its pid is
  // another process's: the file stays that of the process it was opened on.
  ssize_t length = pread(name, line, sizeof line, 0);
  if (length <= 0) return false;
  if (line[length - 1] == '\n') --length;
  read.size = std::min(static_cast<size_t>(length), sizeof read.bytes);
  std::memcpy(read.bytes, line, read.size);
  return true;
}

void LinuxSystem::CloseName(int name) { close(name); }

size_t LinuxSystem::NamesToHold() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur <= kDescriptorsNeeded) return 0;
  // The held names' numbers must stay below the mark that HeldTable sets.
  static_assert(kNamesHeldAtMost < (1 << 29));
  return std::min<rlim_t>(limit.rlim_cur - kDescriptorsNeeded, kNamesHeldAtMost);
}

uint64_t LinuxSystem::LastPid() {
  if (!m_tellsLastPid) {
    char self[32] = {};
    char own[32];
    std::snprintf(own, sizeof own, "%d", static_cast<int>(getpid()));
    m_tellsLastPid = std::strcmp(m_procRoot, "/proc") == 0 &&
                     readlink("/proc/self", self, sizeof self - 1) > 0 &&
                     std::strcmp(self, own) == 0;
  }
  if (!*m_tellsLastPid) return 0;
  const int fd = OpenStatAt(AT_FDCWD, "/proc/loadavg");
  if (fd < 0) return 0;
  char line[128];
  const ssize_t length = read(fd, line, sizeof line - 1);
  close(fd);
  if (length <= 0) return 0;
  line[length] = '\0';
  // "0.00 0.01 0.05 1/123 4567\n"
  const char* last = std::strrchr(line, ' ');
  return last != nullptr ? std::strtoull(last + 1, nullptr, 10) : 0;
}

bool LinuxSystem::ListNewPids(uint64_t from, uint64_t to, size_t most,
                              const std::function<void(int64_t)>& each) {
  if (LastPid() == 0) return false;
  if (m_pidMax == 0) {
    const int fd = OpenStatAt(AT_FDCWD, "/proc/sys/kernel/pid_max");
    if (fd < 0) return false;
    char line[32];
    const ssize_t length = read(fd, line, sizeof line - 1);
    close(fd);
    if (length <= 0) return false;
    line[length] = '\0';
    m_pidMax = std::strtoull(line, nullptr, 10);
  }
  if (from >= m_pidMax || to >= m_pidMax) return false;
  // After the largest, pids are given again from low ones.
  const uint64_t count = to >= from ? to - from : m_pidMax - 1 - from + to;
  if (count > most) return false;
  for (uint64_t pid = from, left = count; left > 0; --left) {
    pid = pid + 1 < m_pidMax ? pid + 1 : 1;
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd >= 0) {
      close(fd);
      each(static_cast<int64_t>(pid));
    } else if (errno != ESRCH && errno != EINVAL && errno != ENOENT) {
      return false;
    }
  }
  return true;
}

bool LinuxSystem::ReadEntry(int64_t pid, ProcessEntry& entry) {
  // By its name inside the table's directory, as a listing reads it: a
  // user-mode emulator answers a path that names the reader's own entry
  // (/proc/self/stat, /proc/PID/stat) with a stat line of its own making,
  // with a start time that is not the kernel's, but serves a path relative
  // to a directory from the kernel.
  const int dir = open(m_procRoot, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    if (errno == EMFILE || errno == ENFILE) ExitCouldNotOpenProc();
    return false;
  }
  char name[32];
  std::snprintf(name, sizeof name, "%lld", static_cast<long long>(pid));
  const bool read = ReadStatEntry(dir, name, entry);
  close(dir);
  return read && entry.pid == pid;
}

uint64_t StartTimeOf(pid_t pid, const char* procRoot) {
  char path[512];
  std::snprintf(path, sizeof path, "%s/%d", procRoot, static_cast<int>(pid));
  StatLine line;
  const auto fields = ReadLivingStat(AT_FDCWD, path, line);
  return fields && fields->pid == pid ? fields->startTime : 0;
}

int OpenStat(pid_t pid, const char* procRoot) {
  char path[512];
  std::snprintf(path, sizeof path, "%s/%d/stat", procRoot, static_cast<int>(pid));
  return OpenStatAt(AT_FDCWD, path);
}

bool ReadHeldEntry(int fd, ProcessEntry& entry) {
  StatLine line;
  const auto fields = LivingStat(line, pread(fd, line, sizeof line, 0));
  if (!fields) return false;
  Fill(*fields, entry);
  return true;
}

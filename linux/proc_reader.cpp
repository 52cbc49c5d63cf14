#include "linux/proc_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "core/stat_line.h"
#include "linux/linux_system.h"

namespace {

// Kernel stat lines are a few hundred bytes; the name is near the start.
constexpr size_t kStatReadMax = 4096;

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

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

}  // namespace

void ExitCouldNotOpenProc() {
  std::fprintf(stderr, "[Watchdog]: Fatal error: Could not open /proc!\n");
  std::exit(1);
}

int64_t LinuxSystem::OwnPid() { return getpid(); }

void LinuxSystem::ListProcesses(const std::function<void(const ProcessEntry&)>& each) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(m_procRoot));
  if (!dir) ExitCouldNotOpenProc();
  ProcessEntry entry;
  while (const dirent* item = readdir(dir.get())) {
    if (item->d_name[0] < '0' || item->d_name[0] > '9') continue;
    if (ReadStatEntry(dirfd(dir.get()), item->d_name, entry)) each(entry);
  }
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

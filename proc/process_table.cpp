#include "proc/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "proc/pause.h"
#include "proc/stat_line.h"

namespace {

constexpr size_t kNameMax = sizeof(ProcessEntry::name) - 1;
constexpr size_t kOwnNameSize = 64;
// Kernel stat lines are a few hundred bytes; the name is near the start.
constexpr size_t kStatReadMax = 4096;

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

using StatLine = char[kStatReadMax];

// Reads <dirFd>/<entryName>/stat (entryName may be a whole path) into line and
// parses it; nothing when the process has gone, the file is not a stat line,
// or the process has ended. The fields point into line.
std::optional<StatFields> ReadLivingStat(int dirFd, const char* entryName, StatLine& line) {
  char path[512];
  std::snprintf(path, sizeof path, "%s/stat", entryName);
  const int fd = openat(dirFd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const ssize_t length = read(fd, line, sizeof line);
  close(fd);
  if (length <= 0) return std::nullopt;
  auto fields = ParseStatLine(std::string_view(line, static_cast<size_t>(length)));
  if (!fields || HasEnded(*fields)) return std::nullopt;
  return fields;
}

// The same into entry; false when there is nothing.
bool ReadStatEntry(int dirFd, const char* entryName, ProcessEntry& entry) {
  StatLine line;
  const auto fields = ReadLivingStat(dirFd, entryName, line);
  if (!fields) return false;
  entry.pid = fields->pid;
  const size_t nameLength = std::min(fields->name.size(), kNameMax);
  std::memcpy(entry.name, fields->name.data(), nameLength);
  entry.name[nameLength] = '\0';
  return true;
}

void (*g_frameworkCollection)() = nullptr;

// The start time of pid from its stat line, or 0 when it is not listed.
uint64_t StartTimeOf(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
  StatLine line;
  const auto fields = ReadLivingStat(AT_FDCWD, path, line);
  return fields && fields->pid == pid ? fields->startTime : 0;
}

class PidfdPin : public PinnedProcess {
 public:
  explicit PidfdPin(int64_t pid) : m_pid(static_cast<pid_t>(pid)) {
    m_fd = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
    m_gone = m_fd < 0 && errno == ESRCH;
    // Without pidfds, the pid and its start time together name the process.
    if (m_fd < 0 && !m_gone) m_startTime = StartTimeOf(m_pid);
  }
  ~PidfdPin() override {
    if (m_fd >= 0) close(m_fd);
  }
  bool Kill() override {
    if (m_fd >= 0) return syscall(SYS_pidfd_send_signal, m_fd, SIGKILL, nullptr, 0) == 0;
    // A kernel without pidfds: only the name check before this protects
    // against a reused pid.
    return !m_gone && kill(m_pid, SIGKILL) == 0;
  }
  bool Ended() override {
    if (m_fd >= 0) {
      // A pidfd becomes readable when its process ends.
      pollfd ended{m_fd, POLLIN, 0};
      return poll(&ended, 1, 0) != 0;
    }
    return m_gone || m_startTime == 0 || StartTimeOf(m_pid) != m_startTime;
  }

 private:
  pid_t m_pid;
  int m_fd = -1;
  bool m_gone = false;
  uint64_t m_startTime = 0;
};

}  // namespace

// Ended children stay listed until collected; collecting one per read keeps
// the restarted programs' zombies from piling up. The child is only looked
// at first: one that the framework started must be collected by the
// framework, which frees its bookkeeping for the child only then.
void CollectOneEndedChild() {
  siginfo_t ended{};
  if (waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid == 0) return;
  if (g_frameworkCollection != nullptr) g_frameworkCollection();
  // Collects the child unless the framework has; its pid cannot have been
  // reused meanwhile, since nothing here starts a process.
  waitpid(ended.si_pid, nullptr, WNOHANG);
}

void ProcessSystem::CollectEndedChild(int64_t pid) {
  siginfo_t ended{};
  if (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      ended.si_pid == 0) {
    return;
  }
  if (g_frameworkCollection != nullptr) g_frameworkCollection();
  waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
}

void ProcessTable::Insert(const ProcessEntry& entry) {
  // The listing comes in ascending pid almost always, so appending is the
  // common case.
  if (m_entries.empty() || m_entries.back().pid < entry.pid) {
    m_entries.push_back(entry);
    return;
  }
  const auto at = std::lower_bound(m_entries.begin(), m_entries.end(), entry.pid,
                                   [](const ProcessEntry& e, int64_t pid) { return e.pid < pid; });
  if (at == m_entries.end() || at->pid != entry.pid) m_entries.insert(at, entry);
}

void SetFrameworkChildCollection(void (*collect)()) { g_frameworkCollection = collect; }

const char* ProcessSystem::ProcRoot() const { return "/proc"; }

std::unique_ptr<PinnedProcess> ProcessSystem::Pin(int64_t pid) {
  return std::make_unique<PidfdPin>(pid);
}

void ProcessSystem::Pause(long ms) { PauseMs(ms); }

int64_t ProcessSystem::NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

ProcessSystem& RealProcessSystem() {
  static ProcessSystem system;
  return system;
}

int64_t updateProcessList(ProcessTable& table, char* ownName, uint64_t size, const char* procRoot,
                          const char* onlyName) {
  CollectOneEndedChild();
  std::unique_ptr<DIR, DirCloser> dir(opendir(procRoot));
  if (!dir) {
    std::fprintf(stderr, "[Watchdog]: Fatal error: Could not open /proc!\n");
    std::exit(1);
  }
  const int64_t ownPid = getpid();
  table.Clear();
  // Room for the terminator; a buffer of size 0 takes nothing.
  const size_t copyLength = size == 0 ? 0 : std::min<uint64_t>(size - 1, kNameMax);

  ProcessEntry entry;
  while (const dirent* item = readdir(dir.get())) {
    if (item->d_name[0] < '0' || item->d_name[0] > '9') continue;
    if (!ReadStatEntry(dirfd(dir.get()), item->d_name, entry)) continue;
    if (onlyName == nullptr || std::strcmp(entry.name, onlyName) == 0) table.Insert(entry);
    if (ownName != nullptr && copyLength > 0 && entry.pid == ownPid) {
      const size_t length = strnlen(entry.name, copyLength);
      std::memcpy(ownName, entry.name, length);
      std::memset(ownName + length, 0, copyLength - length);
    }
  }
  return ownPid;
}

bool ReadProcessEntry(int64_t pid, ProcessEntry& entry, const char* procRoot) {
  CollectOneEndedChild();
  return PeekProcessEntry(pid, entry, procRoot);
}

bool PeekProcessEntry(int64_t pid, ProcessEntry& entry, const char* procRoot) {
  char path[512];
  std::snprintf(path, sizeof path, "%s/%lld", procRoot, static_cast<long long>(pid));
  return ReadStatEntry(AT_FDCWD, path, entry) && entry.pid == pid;
}

int64_t FindProcess(const char* name, Action action) {
  return FindProcess(name, action, RealProcessSystem());
}

int64_t FindProcess(const char* name, Action action, ProcessSystem& system) {
  char ownName[kOwnNameSize] = {};
  if (name == nullptr) {
    // The own name is needed before the pass, to keep only what bears it.
    // Unknown, it matches nothing: the empty name would stand for processes
    // that are not this one's kind at all.
    ProcessEntry own;
    if (!PeekProcessEntry(getpid(), own, system.ProcRoot())) return 0;
    std::memcpy(ownName, own.name, strnlen(own.name, sizeof ownName - 1));
  }
  const char* wanted = name != nullptr ? name : ownName;
  // Holds only the processes bearing the name; kept from call to call, so
  // that a lookup allocates nothing once it has grown.
  static ProcessTable table;
  const int64_t ownPid = updateProcessList(table, nullptr, 0, system.ProcRoot(), wanted);

  int64_t result = 0;
  for (const ProcessEntry& entry : table) {
    if (std::strcmp(entry.name, wanted) != 0) continue;
    if (action == FindFirst) return entry.pid == ownPid ? 0 : entry.pid;
    if (entry.pid == ownPid) continue;
    result = entry.pid;
    TerminateDVR(entry.pid, wanted, system);
  }
  return result;
}

void TerminateDVR(int64_t pid) { TerminateDVR(pid, nullptr, RealProcessSystem()); }

void TerminateDVR(int64_t pid, const char* expectedName, ProcessSystem& system) {
  // Pinned before the name check: if the check then still finds the name, the
  // pin holds that very process.
  const std::unique_ptr<PinnedProcess> pinned = system.Pin(pid);
  ProcessEntry saved;
  if (!ReadProcessEntry(pid, saved, system.ProcRoot())) return;
  if (expectedName != nullptr && std::strcmp(saved.name, expectedName) != 0) return;

  // A signal refused (another user's process) would never bring the end
  // that the wait is for.
  if (!pinned->Kill()) return;

  // Each poll reads the one stat file: a whole snapshot per poll would cost a
  // pass over the table several times a second while a process refuses to go.
  const int64_t deadline = system.NowMs() + kTerminateWaitLimitMs;
  long pause = kTerminatePollFirstMs;
  ProcessEntry now;
  for (;;) {
    if (!ReadProcessEntry(pid, now, system.ProcRoot()) || std::strcmp(now.name, saved.name) != 0) {
      // A child of the watchdog's stays listed until collected: collected
      // now, it no longer shows beside the instance started next.
      system.CollectEndedChild(pid);
      return;
    }
    if (system.NowMs() >= deadline) return;
    system.Pause(pause);
    pause = std::min(pause * 2, kTerminatePollMaxMs);
  }
}

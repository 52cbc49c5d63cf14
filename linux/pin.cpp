#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "linux/linux_system.h"
#include "linux/proc_reader.h"
#include "linux/safe_path.h"

// The stat-line parser admits pids up to the largest int32_t.
static_assert(sizeof(pid_t) == sizeof(int32_t) && pid_t(-1) < 0, "pid_t is a 32-bit int");

namespace {

class PidfdPin : public PinnedProcess {
 public:
  PidfdPin(int64_t pid, const char* procRoot)
      : m_pid(static_cast<pid_t>(pid)), m_procRoot(procRoot) {
    m_fd = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
    m_gone = m_fd < 0 && errno == ESRCH;
    if (m_fd < 0 && !m_gone) m_startTime = StartTimeOf(m_pid, m_procRoot);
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
      // A pidfd becomes readable when its whole thread group has ended.
      pollfd ended{m_fd, POLLIN, 0};
      return poll(&ended, 1, 0) != 0;
    }
    return m_gone || m_startTime == 0 || StartTimeOf(m_pid, m_procRoot) != m_startTime;
  }
  // The stat file is opened at the first read and held: opened while the
  // pinned process had not ended, it is that process's for good, so each
  // later read is one pread, which also tells when the process has ended.
  bool Read(ProcessEntry& entry) override {
    if (m_stat.get() < 0) {
      if (m_gone) return false;
      m_stat = Descriptor(OpenStat(m_pid, m_procRoot));
      if (m_stat.get() < 0 || Ended()) {
        m_stat = Descriptor();
        return false;
      }
    }
    return ReadHeldEntry(m_stat.get(), entry) && entry.pid == m_pid &&
           (m_fd >= 0 || entry.startTime == m_startTime);
  }

 private:
  pid_t m_pid;
  const char* m_procRoot;
  int m_fd = -1;
  bool m_gone = false;
  uint64_t m_startTime = 0;
  Descriptor m_stat;
};

}  // namespace

std::unique_ptr<PinnedProcess> LinuxSystem::Pin(int64_t pid) {
  return std::make_unique<PidfdPin>(pid, m_procRoot);
}

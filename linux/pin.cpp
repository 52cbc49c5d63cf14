#include "linux/pin.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "linux/proc_reader.h"

namespace {

class PidfdPin : public PinnedProcess {
 public:
  explicit PidfdPin(int64_t pid) : m_pid(static_cast<pid_t>(pid)) {
    m_fd = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
    m_gone = m_fd < 0 && errno == ESRCH;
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
      // A pidfd becomes readable when its whole thread group has ended.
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

std::unique_ptr<PinnedProcess> PinProcess(int64_t pid) { return std::make_unique<PidfdPin>(pid); }

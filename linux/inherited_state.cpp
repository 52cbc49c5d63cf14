#include "linux/inherited_state.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "linux/directory_entries.h"
#include "linux/signals.h"

namespace {

constexpr int kFirstInherited = 3;
/// The kernel's default ceiling on descriptor numbers, for a limit that says
/// none.
constexpr rlim_t kDescriptorCeiling = 1 << 20;

enum class Sweep { Close, CloseOnExec };

void Apply(int fd, Sweep sweep) {
  if (sweep == Sweep::Close) {
    close(fd);
  } else {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

// The descriptor that an entry of /proc/self/fd names; -1 for "." and "..".
int DescriptorOf(const char* name) {
  int fd = 0;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return -1;
    fd = fd * 10 + (*name - '0');
  }
  return fd;
}

// Without the C library's directory reader, which allocates. The listing is
// by descriptor number, so closing entries does not disturb it.
bool SweepListed(Sweep sweep) {
  const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool listed = ForEachEntry(dir, [&](const char* name) {
    const int fd = DescriptorOf(name);
    if (fd >= kFirstInherited && fd != dir) Apply(fd, sweep);
  });
  close(dir);
  return listed;
}

void SweepBelowLimit(Sweep sweep) {
  rlimit limit{};
  rlim_t end = kDescriptorCeiling;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    end = limit.rlim_cur;
  }
  for (rlim_t fd = kFirstInherited; fd < end; ++fd) Apply(static_cast<int>(fd), sweep);
}

// close_range fails with ENOSYS before Linux 5.9 or under a seccomp policy,
// and with EINVAL for CLOSE_RANGE_CLOEXEC before 5.11.
void SweepInherited(Sweep sweep) {
  const unsigned int flags = sweep == Sweep::Close ? 0 : CLOSE_RANGE_CLOEXEC;
  if (close_range(kFirstInherited, ~0U, flags) == 0) return;
  if (SweepListed(sweep)) return;
  SweepBelowLimit(sweep);
}

}  // namespace

void CloseInheritedDescriptors() { SweepInherited(Sweep::Close); }

void MarkInheritedDescriptorsCloseOnExec() { SweepInherited(Sweep::CloseOnExec); }

// Carrying on with a slot left empty would let the next open take it: a lock
// file on standard output, and the started program writing into it.
void FillClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    // The lowest free descriptor is fd itself, as the lower ones are open.
    const int null = open("/dev/null", O_RDWR);
    if (null == fd) continue;
    if (null >= 0) close(null);
    static const char kMessage[] = "[Watchdog]: Fatal error: Could not open /dev/null!\n";
    if (write(2, kMessage, sizeof kMessage - 1) < 0) {
      // Nowhere to say it: the status alone tells.
    }
    _exit(1);
  }
}

void SettleInheritedState() {
  // Descriptors that the starter left open without close-on-exec: a listening
  // socket held here would keep the restarted program from binding its port.
  CloseInheritedDescriptors();
  IgnoreSigpipe();
  TakeBackSigchld();
}

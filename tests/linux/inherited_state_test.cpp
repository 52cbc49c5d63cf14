// Descriptors left by a starter are swept whatever the kernel offers: with
// close_range, without it (listed from /proc/self/fd), and with no listing
// either (every number below the limit).
#include "linux/inherited_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "tests/support/test_support.h"

namespace {

constexpr int kProbedUpTo = 4096;

// In a child, whose filter then cannot reach the test: opens descriptors
// without close-on-exec, denies the calls, sweeps, and exits with the number
// of descriptors above standard error left open (or without close-on-exec).
int LeftAfterSweep(const std::vector<long>& denied, bool closeOnExec) {
  const pid_t pid = fork();
  if (pid == 0) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kProbedUpTo);
    setrlimit(RLIMIT_NOFILE, &limit);
    for (const int fd : {5, 40, 1500}) {
      if (dup2(0, fd) != fd) _exit(100);
    }
    if (!denied.empty() && !testing_support::DenySystemCalls(denied)) _exit(101);
    if (closeOnExec) {
      MarkInheritedDescriptorsCloseOnExec();
    } else {
      CloseInheritedDescriptors();
    }
    int left = 0;
    for (int fd = 3; fd < kProbedUpTo; ++fd) {
      const int flags = fcntl(fd, F_GETFD);
      if (flags != -1 && (!closeOnExec || (flags & FD_CLOEXEC) == 0)) ++left;
    }
    _exit(left);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(InheritedState, EveryDescriptorAboveStandardErrorIsSweptWhateverTheKernelOffers) {
#if !defined(__x86_64__) && !defined(__aarch64__)
  GTEST_SKIP() << "no seccomp filter written for this architecture";
#endif
  struct Case {
    const char* what;
    std::vector<long> denied;
  };
  const Case kCases[] = {
      {"close_range", {}},
      {"no close_range: the listing of /proc/self/fd", {SYS_close_range}},
      {"no listing either: every number below the limit", {SYS_close_range, SYS_getdents64}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(0, LeftAfterSweep(c.denied, false)) << "closed";
    EXPECT_EQ(0, LeftAfterSweep(c.denied, true)) << "marked close-on-exec";
  }
}

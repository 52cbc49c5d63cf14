// The watchdog on a kernel without close_range and pidfds (before Linux 5.9
// and 5.3), or under a seccomp policy that denies them: a filter that makes
// those calls fail with ENOSYS, installed by the watchdog's starter, passes
// to the watchdog and to everything it starts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/test_support.h"

using e2e::Seconds;
using e2e::Watchdog;
using e2e::Watched;
using testing_support::TempDir;

namespace {

// Runs in the watchdog's starter, between fork and exec.
void DenyCloseRangeAndPidfds() {
  if (!testing_support::DenySystemCalls({SYS_close_range, SYS_pidfd_open, SYS_pidfd_send_signal})) {
    _exit(126);
  }
  if (syscall(SYS_close_range, 2000, 2000, 0) != -1 || errno != ENOSYS) _exit(125);
}

// The inodes of the netlink sockets: the process events' socket, which the
// watchdog holds of its own while its program is missing, is one.
std::set<std::string> NetlinkSockets() {
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/netlink");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string field;
    for (int column = 0; column < 10 && fields >> field; ++column) {
    }
    if (!field.empty()) inodes.insert("socket:[" + field + "]");
  }
  return inodes;
}

// What the watchdog holds that it must not: the descriptor it was started
// with, a socket other than its own netlink socket (an inherited one), a
// pidfd (the kernel has none here).
std::vector<std::string> Unexpected(pid_t watchdog) {
  const std::set<std::string> netlink = NetlinkSockets();
  std::vector<std::string> found;
  for (const std::string& fd : e2e::Descriptors(watchdog)) {
    std::error_code gone;
    const std::string target =
        std::filesystem::read_symlink("/proc/" + std::to_string(watchdog) + "/fd/" + fd, gone);
    if (fd == "1500" || (target.rfind("socket:", 0) == 0 && netlink.count(target) == 0) ||
        target == "anon_inode:[pidfd]") {
      found.push_back(fd + " -> " + target);
    }
  }
  return found;
}

}  // namespace

TEST(RestrictedKernel, NothingInheritedIsKeptAndAVanishOrAHangIsStillRestarted) {
#if !defined(__x86_64__) && !defined(__aarch64__)
  GTEST_SKIP() << "no seccomp filter written for this architecture";
#endif
  if (testing_support::UnderEmulator()) {
    GTEST_SKIP() << "the user-mode emulator refuses seccomp filters";
  }
  // Started before the test's socket exists, which it would otherwise inherit.
  TempDir hangingDir;
  Watched hanging(hangingDir.path());
  const pid_t hung = hanging.StartDirectly();
  std::string port;
  const int listener = e2e::ListenOnLoopback(port);
  ASSERT_GE(listener, 0);

  TempDir vanishingDir;
  Watched vanishing(vanishingDir.path(), {.port = port});
  const pid_t gone = vanishing.StartDirectly();
  const auto inChild = [] {
    dup2(0, 1500);
    DenyCloseRangeAndPidfds();
  };
  Watchdog watchesVanishing(vanishingDir.path(),
                            {vanishing.launcher, vanishing.heartbeat, vanishing.name}, {}, inChild);
  Watchdog watchesHanging(hangingDir.path(), {hanging.launcher, hanging.heartbeat, hanging.name},
                          {}, inChild);
  for (Watchdog* watchdog : {&watchesVanishing, &watchesHanging}) {
    ASSERT_TRUE(watchdog->WaitUntilLocked())
        << "ended with " << watchdog->WaitExit(Seconds(0)).value_or(-1);
    ASSERT_EQ("2", e2e::StatusField(watchdog->pid(), "Seccomp"));
  }
  close(listener);  // now only a descriptor kept by a watchdog would hold the port
  const double vanished = e2e::Now();
  kill(gone, SIGKILL);
  hanging.Hang(hung);
  const double hangs = e2e::Now();

  ASSERT_TRUE(e2e::WaitFor(Seconds(35), [&] {
    return !vanishing.Starts().empty() && vanishing.Running().size() == 1 &&
           vanishing.Running()[0] != gone;
  }));
  EXPECT_GT(vanishing.Starts()[0] - vanished, 15.0);
  EXPECT_LT(vanishing.Starts()[0] - vanished, 25.0);
  EXPECT_TRUE(e2e::WaitFor(Seconds(5), [&] { return vanishing.Bound() == 1; }))
      << "the new instance could not bind port " << port;
  for (Watchdog* watchdog : {&watchesVanishing, &watchesHanging}) {
    EXPECT_EQ(std::vector<std::string>{}, Unexpected(watchdog->pid()));
  }

  const double killed = e2e::EndOf(hung, Seconds(80));
  ASSERT_NE(0, killed) << "the hung program was not killed";
  EXPECT_GT(killed - hangs, 59.0);
  EXPECT_LT(killed - hangs, 72.0);
  ASSERT_TRUE(e2e::WaitFor(
      Seconds(15), [&] { return !hanging.Starts().empty() && hanging.Running().size() == 1; }));
  EXPECT_GT(hanging.Starts()[0] - killed, 4.9);
  EXPECT_LT(hanging.Starts()[0] - killed, 8.0);
  // The program opens its own files for a moment as it starts; what it was
  // given stays.
  const std::vector<std::string> standard = {"0", "1", "2"};
  const pid_t restarted = hanging.Running()[0];
  EXPECT_TRUE(e2e::WaitFor(Seconds(3), [&] { return e2e::Descriptors(restarted) == standard; }))
      << ::testing::PrintToString(e2e::Descriptors(restarted));
}

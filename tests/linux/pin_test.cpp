// A pin and the process that ProgramWatch holds, on real processes: never
// passed to another process that takes the pid, and seen to end as the
// kernel ends a process.
#include <gtest/gtest.h>
#include <linux/sched.h>  // clone_args
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>

#include "linux/linux_system.h"
#include "linux/without_system.h"
#include "proc/program_watch.h"
#include "proc/terminate.h"
#include "tests/support/test_support.h"

using testing_support::ChildWithPid;
using testing_support::CommandName;
using testing_support::EndTime;
using testing_support::KillAndCollect;
using testing_support::Listed;
using testing_support::NamedChild;
using testing_support::PidfdOf;
using testing_support::ProcessState;
using testing_support::Running;
using testing_support::UniqueName;

namespace {

// Ends a child of this process that nothing else may have collected.
void EndChild(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

// The pid of a pinned process is given to a new process: neither the pin's
// signal nor the held process's confirmation may reach that one.
TEST(RealProcesses, PinAndHeldProcessNeverPassToTheProcessThatTakesTheirPid) {
  if (geteuid() != 0) GTEST_SKIP() << "choosing a pid takes root";
  if (testing_support::UnderEmulator()) {
    GTEST_SKIP() << "the user-mode emulator does not provide clone3, which chooses the pid";
  }
  const std::string name = UniqueName();
  const pid_t first = ChildWithPid(0, name);
  ASSERT_GT(first, 0) << "clone3: " << errno;
  for (int i = 0; i < 200 && CommandName(first) != name; ++i) usleep(5000);
  const std::unique_ptr<PinnedProcess> pin = LinuxSystem().Pin(first);
  LinuxSystem system;
  ProgramWatch watch(name, system);
  ASSERT_TRUE(watch.Running());
  EndChild(first);

  // Same pid, same name: seen, but only through a new scan.
  const pid_t sameName = ChildWithPid(first, name);
  if (sameName < 0) GTEST_SKIP() << "the kernel gives no chosen pid here: " << errno;
  ASSERT_EQ(first, sameName);
  for (int i = 0; i < 200 && CommandName(sameName) != name; ++i) usleep(5000);
  EXPECT_TRUE(pin->Ended());
  EXPECT_FALSE(pin->Kill());
  usleep(50000);
  EXPECT_TRUE(Running(sameName)) << "the pin's signal reached the pid's new process";
  EXPECT_TRUE(watch.Running());
  EXPECT_EQ(2u, watch.scans());
  EndChild(sameName);

  // Same pid, another name: not seen.
  const pid_t otherName = ChildWithPid(first, UniqueName());
  ASSERT_EQ(first, otherName);
  usleep(50000);
  EXPECT_FALSE(watch.Running());
  EXPECT_EQ(3u, watch.scans());
  EndChild(otherName);
}

TEST(RealProcesses, HeldProcessThatBecomesAZombieOrRenamesItselfIsNotSeen) {
  const std::string name = UniqueName();
  int report[2];
  ASSERT_EQ(0, pipe(report));
  const pid_t renamer = fork();
  if (renamer == 0) {
    prctl(PR_SET_NAME, name.c_str());
    char byte;
    (void)!read(report[0], &byte, 1);
    prctl(PR_SET_NAME, "wdt-renamed");  // as an exec of another program would
    for (;;) pause();
  }
  for (int i = 0; i < 200 && CommandName(renamer) != name; ++i) usleep(5000);
  LinuxSystem system;
  ProgramWatch watch(name, system);
  ASSERT_TRUE(watch.Running());
  ASSERT_EQ(1, write(report[1], "x", 1));
  for (int i = 0; i < 200 && CommandName(renamer) == name; ++i) usleep(5000);
  EXPECT_FALSE(watch.Running());
  EndChild(renamer);

  const pid_t ending = fork();
  if (ending == 0) {
    prctl(PR_SET_NAME, name.c_str());
    char byte;
    (void)!read(report[0], &byte, 1);
    _exit(0);  // not collected: a zombie of this process
  }
  for (int i = 0; i < 200 && CommandName(ending) != name; ++i) usleep(5000);
  ASSERT_TRUE(watch.Running());
  ASSERT_EQ(1, write(report[1], "x", 1));
  // Its other threads (an emulator's own) may outlive the main one a moment.
  for (int i = 0; i < 200 && !testing_support::Defunct(ending); ++i) usleep(5000);
  EXPECT_FALSE(watch.Running());
  waitpid(ending, nullptr, WNOHANG);
  close(report[0]);
  close(report[1]);
}

// Its leader shows as a zombie, yet the process runs until its whole thread
// group has ended: it is seen, held, killed and waited for.
TEST(RealProcesses, ProgramWhoseMainThreadHasEndedRunsUntilItsLastThreadEnds) {
  const std::string name = UniqueName();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(THREAD_OUTLIVES_MAIN, THREAD_OUTLIVES_MAIN, name.c_str(), nullptr);
    _exit(127);
  }
  const int pidfd = PidfdOf(pid);
  // An emulator on a loaded machine may take seconds to get there.
  for (int i = 0; i < 6000 && (ProcessState(pid) != 'Z' || CommandName(pid) != name); ++i) {
    usleep(5000);
  }
  ASSERT_EQ('Z', ProcessState(pid));

  EXPECT_EQ(pid, FindProcess(name.c_str(), FindFirst));
  LinuxSystem system;
  ProgramWatch watch(name, system);
  EXPECT_TRUE(watch.Running());
  EXPECT_TRUE(watch.Running());
  EXPECT_EQ(1u, watch.scans()) << "the held process was given up";
  EXPECT_EQ(pid, FindProcess(name.c_str(), TerminateAll));
  // Once the wait is over no thread of the group may run. The kernel tells
  // the pidfd a moment after the last thread is counted out, a moment that an
  // emulator stretches: the end itself is then waited for.
  EXPECT_TRUE(testing_support::Defunct(pid)) << "the wait ended before the thread group had";
  EXPECT_NE(0, EndTime(pidfd, 10));
  EXPECT_FALSE(Listed(pid));
  KillAndCollect(pidfd);
}

// Run unprivileged, a termination cannot reach a process of root's: the
// refused signal is not waited for, and the process runs on.
TEST(RealProcesses, ProcessThatMayNotBeSignalledIsNotWaitedFor) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  NamedChild target(UniqueName());
  int report[2];
  ASSERT_EQ(0, pipe(report));
  const pid_t worker = fork();
  ASSERT_GE(worker, 0);
  if (worker == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const auto start = std::chrono::steady_clock::now();
    TerminateDVR(target.pid());
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (void)!write(report[1], &elapsed, sizeof elapsed);
    _exit(0);
  }
  close(report[1]);
  double elapsed = -1;
  const ssize_t got = read(report[0], &elapsed, sizeof elapsed);
  close(report[0]);
  int status = 0;
  waitpid(worker, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(static_cast<ssize_t>(sizeof elapsed), got);

  // Far below the wait's bound, whatever the machine's load.
  EXPECT_LT(elapsed, kTerminateWaitLimitMs / 1000.0 / 2);
  EXPECT_TRUE(Running(target.pid()));
}

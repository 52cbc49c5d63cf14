// Lookups and terminations of real processes, each under a made-up name.
#include <gtest/gtest.h>
#include <linux/sched.h>  // clone_args
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <vector>

#include "linux/linux_system.h"
#include "linux/without_system.h"
#include "proc/find_process.h"
#include "proc/program_watch.h"
#include "tests/support/test_support.h"

using testing_support::CommandName;
using testing_support::EndTime;
using testing_support::Exists;
using testing_support::KillAndCollect;
using testing_support::NamedChild;
using testing_support::PidfdOf;
using testing_support::ProcessState;
using testing_support::UniqueName;

namespace {

bool Listed(pid_t pid) { return Exists("/proc/" + std::to_string(pid)); }

bool Running(pid_t pid) {
  const char state = ProcessState(pid);
  return state != '\0' && state != 'Z' && state != 'X';
}

// Renames this process for the test's length, so that it bears a watched name.
class OwnName {
 public:
  explicit OwnName(const std::string& name) {
    prctl(PR_GET_NAME, m_saved);
    prctl(PR_SET_NAME, name.c_str());
  }
  ~OwnName() { prctl(PR_SET_NAME, m_saved); }

 private:
  char m_saved[17] = {};
};

// A child that bears name, created under the pid wanted (any pid for 0); -1
// when the kernel refuses (a chosen pid takes root, and a free pid).
pid_t ChildWithPid(pid_t wanted, const std::string& name) {
  clone_args args{};
  args.exit_signal = SIGCHLD;
  if (wanted != 0) {
    args.set_tid = reinterpret_cast<uint64_t>(&wanted);
    args.set_tid_size = 1;
  }
  const long pid = syscall(SYS_clone3, &args, sizeof args);
  if (pid == 0) {
    prctl(PR_SET_NAME, name.c_str());
    for (;;) pause();
  }
  return static_cast<pid_t>(pid);
}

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
  for (int i = 0; i < 200 && ProcessState(ending) != 'Z' && ProcessState(ending) != '\0'; ++i) {
    usleep(5000);
  }
  EXPECT_FALSE(watch.Running());
  waitpid(ending, nullptr, WNOHANG);
  close(report[0]);
  close(report[1]);
}

TEST(RealProcesses, TerminateAllKillsAndCollectsEveryInstance) {
  const std::string name = UniqueName();
  std::vector<std::unique_ptr<NamedChild>> children;
  for (int i = 0; i < 3; ++i) children.push_back(std::make_unique<NamedChild>(name));
  pid_t lowest = children[0]->pid();
  pid_t highest = children[0]->pid();
  for (const auto& child : children) {
    lowest = std::min(lowest, child->pid());
    highest = std::max(highest, child->pid());
  }

  EXPECT_EQ(lowest, FindProcess(name.c_str(), FindFirst));
  EXPECT_EQ(highest, FindProcess(name.c_str(), TerminateAll));
  // Each wait ends only once its child has been collected.
  for (const auto& child : children) {
    SCOPED_TRACE(child->pid());
    EXPECT_FALSE(Listed(child->pid()));
  }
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
  for (int i = 0; i < 200 && (ProcessState(pid) != 'Z' || CommandName(pid) != name); ++i) {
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
  EXPECT_NE(0, EndTime(pidfd, 0)) << "the wait ended before the thread group had";
  EXPECT_FALSE(Listed(pid));
  KillAndCollect(pidfd);
}

TEST(RealProcesses, OwnProcessIsNeverFoundNorKilled) {
  const std::string name = UniqueName();
  OwnName renamed(name);
  NamedChild sibling(name);  // bears our name, with a higher pid
  ASSERT_GT(sibling.pid(), getpid());

  EXPECT_EQ(0, FindProcess(name.c_str(), FindFirst));
  EXPECT_EQ(0, FindProcess(nullptr, FindFirst));
  EXPECT_EQ(sibling.pid(), FindProcess(name.c_str(), TerminateAll));
  EXPECT_FALSE(Running(sibling.pid()));
  EXPECT_EQ(0, FindProcess(name.c_str(), TerminateAll));
}

TEST(RealProcesses, RenamedPidIsNotSignalled) {
  NamedChild child(UniqueName());
  LinuxSystem system;
  TerminateDVR(child.pid(), "wdt-not-its-name", system);
  EXPECT_TRUE(Running(child.pid()));
}

TEST(RealProcesses, ZombieOfAnotherParentIsNotFoundAndDoesNotStallAWait) {
  const std::string name = UniqueName();
  int report[2];
  ASSERT_EQ(0, pipe(report));
  // The parent starts a child that ends at once and never collects it.
  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    const pid_t zombie = fork();
    if (zombie == 0) {
      prctl(PR_SET_NAME, name.c_str());
      _exit(0);
    }
    (void)!write(report[1], &zombie, sizeof zombie);
    for (;;) pause();
  }
  pid_t zombie = 0;
  ASSERT_EQ(static_cast<ssize_t>(sizeof zombie), read(report[0], &zombie, sizeof zombie));
  close(report[0]);
  close(report[1]);
  for (int i = 0; i < 200 && ProcessState(zombie) != 'Z'; ++i) usleep(10000);
  ASSERT_EQ('Z', ProcessState(zombie));
  ASSERT_EQ(name, CommandName(zombie));

  EXPECT_EQ(0, FindProcess(name.c_str(), FindFirst));
  const auto start = std::chrono::steady_clock::now();
  TerminateDVR(zombie);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  kill(parent, SIGKILL);
  waitpid(parent, nullptr, 0);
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

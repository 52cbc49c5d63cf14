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
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "linux/linux_system.h"
#include "linux/without_system.h"
#include "proc/find_process.h"
#include "proc/program_watch.h"
#include "proc/restart.h"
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

// The living processes that bear name, in ascending pid.
std::vector<pid_t> Bearing(const std::string& name) {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string file = entry.path().filename().string();
    if (file.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(file);
    if (Running(pid) && CommandName(pid) == name) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Starts program with its arguments under the highest free pid, above every
// pid that the kernel gives otherwise until its counter wraps; -1 when the
// kernel gives no chosen pid here.
pid_t StartAboveAll(const char* program, const std::string& first, const std::string& second) {
  pid_t highest = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> highest;
  for (pid_t wanted = highest - 1; wanted > highest - 1000; --wanted) {
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<uint64_t>(&wanted);
    args.set_tid_size = 1;
    const long pid = syscall(SYS_clone3, &args, sizeof args);
    if (pid == 0) {
      execl(program, program, first.c_str(), second.c_str(), nullptr);
      _exit(127);
    }
    if (pid > 0) return static_cast<pid_t>(pid);
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Kills, by pid and after the server, what the test started under its
// unique name, however the test ended.
class NameCleaner {
 public:
  NameCleaner(const std::string& name, pid_t server)
      : m_name(name), m_server(server), m_serverFd(PidfdOf(server)) {}
  ~NameCleaner() {
    if (m_serverFd >= 0) KillAndCollect(m_serverFd);
    for (int round = 0; round < 50; ++round) {
      const std::vector<pid_t> left = Bearing(m_name);
      if (left.empty()) break;
      for (pid_t pid : left) {
        const int pidfd = PidfdOf(pid);
        if (pidfd < 0) continue;
        if (CommandName(pid) == m_name) {
          KillAndCollect(pidfd);
        } else {
          close(pidfd);
        }
      }
    }
    waitpid(m_server, nullptr, WNOHANG);
  }

 private:
  std::string m_name;
  pid_t m_server;
  int m_serverFd;
};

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
  NamedChild sibling(name);
  // The scan goes up by pid and reports none when it meets this process
  // first; a pid space that has wrapped gives the sibling the lower pid.
  const pid_t first = sibling.pid() > getpid() ? 0 : sibling.pid();

  EXPECT_EQ(first, FindProcess(name.c_str(), FindFirst));
  if (testing_support::UnderEmulator()) {
    // It shows its own stat file with the program's file name for the name.
    std::cout << "the own name not checked: the emulator does not show it\n";
  } else {
    EXPECT_EQ(first, FindProcess(nullptr, FindFirst));
  }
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
  // Its other threads (an emulator's own) may outlive the main one a moment.
  for (int i = 0; i < 200 && !testing_support::Defunct(zombie); ++i) usleep(10000);
  ASSERT_EQ('Z', ProcessState(zombie));
  ASSERT_TRUE(testing_support::Defunct(zombie));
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

// A prefork server whose pid is above its workers' (as once the pid counter
// has wrapped) respawns each worker that the kill meets before it. After the
// restart, nothing of that generation bears the name: neither the workers it
// started with nor those it respawned while it was being killed.
TEST(RealProcesses, RestartLeavesNoWorkerOfAPreforkServerWhosePidIsAboveTheirs) {
  if (geteuid() != 0) GTEST_SKIP() << "choosing a pid takes root";
  if (testing_support::UnderEmulator()) {
    GTEST_SKIP() << "the user-mode emulator does not provide clone3, which chooses the pid";
  }
  constexpr size_t kWorkers = 20;
  const std::string name = UniqueName();
  const pid_t server = StartAboveAll(PREFORK_SERVER, name, std::to_string(kWorkers));
  if (server < 0) GTEST_SKIP() << "the kernel gives no chosen pid here: " << errno;
  NameCleaner cleaner(name, server);
  for (int i = 0; i < 400 && Bearing(name).size() < kWorkers + 1; ++i) usleep(5000);
  const std::vector<pid_t> before = Bearing(name);
  ASSERT_EQ(kWorkers + 1, before.size());
  ASSERT_EQ(server, before.back()) << "a worker's pid is above the server's";
  std::vector<int> old;
  for (pid_t pid : before) old.push_back(PidfdOf(pid));

  struct NoStart : LinuxSystem {
    void StartCommand(const char*, const StartReason*) override { ++starts; }
    int starts = 0;
  } system;
  RestartDVR("/nonexistent/wdt-launch", name.c_str(), system);

  EXPECT_EQ(1, system.starts);
  const std::vector<pid_t> left = Bearing(name);
  EXPECT_TRUE(left.empty()) << left.size() << " processes of the old generation still run, "
                            << "the lowest " << left.front();
  for (size_t i = 0; i < old.size(); ++i) {
    SCOPED_TRACE(before[i]);
    EXPECT_NE(0, EndTime(old[i], 0)) << "an old process outlived the restart";
    close(old[i]);
  }
}

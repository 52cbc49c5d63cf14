// The process table read from a directory laid out like /proc: each
// "process" only a stat file.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "linux/linux_system.h"
#include "linux/proc_reader.h"
#include "linux/without_system.h"
#include "proc/find_process.h"
#include "proc/held_table.h"
#include "tests/support/snapshot_rows.h"
#include "tests/support/test_support.h"

using testing_support::Rows;
using testing_support::RowsOf;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

rlimit g_given{};

void GiveBackDescriptors() { setrlimit(RLIMIT_NOFILE, &g_given); }

// Leaves the process no descriptor to open: the soft limit at the lowest
// free number. Given back at exit, before a leak checker's own handler runs
// (handlers run last registered first), which needs descriptors of its own.
void UseUpDescriptors() {
  const int lowestFree = dup(0);
  close(lowestFree);
  getrlimit(RLIMIT_NOFILE, &g_given);
  std::atexit(GiveBackDescriptors);
  rlimit limit = g_given;
  limit.rlim_cur = static_cast<rlim_t>(lowestFree);
  setrlimit(RLIMIT_NOFILE, &limit);
}

class ProcTree {
 public:
  const char* root() const { return m_root.path().c_str(); }
  void Add(int64_t pid, const std::string& name, char state = 'S') {
    AddRaw(std::to_string(pid), std::to_string(pid) + " (" + name + ") " + state + " 1 1 1");
  }
  void AddRaw(const std::string& entry, const std::string& statLine) {
    std::filesystem::create_directories(m_root / entry);
    WriteFile(m_root / entry + "/stat", statLine);
  }

 private:
  TempDir m_root;
};

}  // namespace

TEST(LinuxSystem, ListsOnlyLivingProcessesWithReadableStatLines) {
  ProcTree proc;
  proc.Add(300, "my prog");
  proc.Add(100, "a)b");
  proc.Add(200, "zombie", 'Z');
  proc.Add(201, "dead", 'X');
  proc.AddRaw("400", "400 (garbage");
  proc.AddRaw("77", "78 (pid from the line) S 1");  // the pid comes from the line
  std::filesystem::create_directories(proc.root() + std::string("/500"));  // no stat
  proc.AddRaw("self", "600 (self) S 1");                                   // not a process entry
  proc.AddRaw("sys", "601 (sys) S 1");

  ProcessTable table;
  EXPECT_EQ(getpid(), updateProcessList(table, nullptr, 0, proc.root()));
  const Rows expected = {{78, "pid from the line"}, {100, "a)b"}, {300, "my prog"}};
  EXPECT_EQ(expected, RowsOf(table));
}

TEST(LinuxSystem, ReadsOneEntryByItsPidAndBoundsItsName) {
  ProcTree proc;
  proc.Add(100, std::string(600, 'n'));
  proc.Add(101, "zombie", 'Z');
  proc.AddRaw("77", "78 (pid from the line) S 1");
  LinuxSystem system(proc.root());
  ProcessEntry entry;
  ASSERT_TRUE(system.ReadEntry(100, entry));
  EXPECT_EQ(100, entry.pid);
  EXPECT_EQ(std::string(kProcessNameMax, 'n'), entry.name);
  EXPECT_FALSE(system.ReadEntry(101, entry));  // ended
  EXPECT_FALSE(system.ReadEntry(77, entry));   // the line names another pid
  EXPECT_FALSE(system.ReadEntry(102, entry));  // not listed
}

// Where the kernel has no pidfds, a pin names its process by the start time
// read under the same root as the table.
TEST(StartTimeOf, ReadsTheStatLineUnderTheReadersRoot) {
  ProcTree proc;
  std::string fields = "4242 (n) S";
  for (int field = 4; field <= 21; ++field) fields += " " + std::to_string(field == 20 ? 1 : 0);
  proc.AddRaw("4242", fields + " 987654 0 0");
  proc.Add(4243, "zombie", 'Z');
  EXPECT_EQ(987654u, StartTimeOf(4242, proc.root()));
  EXPECT_EQ(0u, StartTimeOf(4243, proc.root()));
  EXPECT_EQ(0u, StartTimeOf(4244, proc.root()));
}

TEST(LinuxSystem, UnopenableRootIsFatal) {
  EXPECT_EXIT(
      {
        ProcessTable table;
        updateProcessList(table, nullptr, 0, "/nonexistent/wdt-proc");
      },
      testing::ExitedWithCode(1), "^\\[Watchdog\\]: Fatal error: Could not open /proc!\n$");
}

// A process that runs must never be read as gone because its stat file could
// not be opened: a lookup would then start a second copy of the program.
TEST(LinuxSystem, NoDescriptorLeftForAStatFileIsFatal) {
  EXPECT_EXIT(
      {
        LinuxSystem system;
        UseUpDescriptors();
        ProcessEntry entry;
        system.ReadEntry(getpid(), entry);
        _exit(0);
      },
      testing::ExitedWithCode(1), "^\\[Watchdog\\]: Fatal error: Could not open /proc!\n$");
}

namespace {

// A child that waits for a byte on its pipe, then takes name by prctl, or,
// given a program, starts it (its name then the program's file name).
class Waiting {
 public:
  Waiting(const std::string& name, const std::string& program = "") {
    if (pipe(m_go) != 0) std::abort();
    m_pid = fork();
    if (m_pid == 0) {
      close(m_go[1]);
      char byte;
      if (read(m_go[0], &byte, 1) == 1) {
        if (program.empty()) {
          prctl(PR_SET_NAME, name.c_str());
        } else {
          execl(program.c_str(), program.c_str(), "30", nullptr);
        }
      }
      for (;;) pause();
    }
    close(m_go[0]);
  }
  ~Waiting() {
    close(m_go[1]);
    End();
  }
  // Kills and collects it, once: its pid is no longer this test's after.
  void End() {
    if (m_ended) return;
    m_ended = true;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  pid_t pid() const { return m_pid; }
  // Lets it act, and waits until it bears name.
  void Go(const std::string& name) {
    ASSERT_EQ(1, write(m_go[1], "g", 1));
    for (int i = 0; i < 2000 && testing_support::CommandName(m_pid) != name; ++i) usleep(5000);
    ASSERT_EQ(name, testing_support::CommandName(m_pid));
  }

 private:
  pid_t m_pid = -1;
  bool m_ended = false;
  int m_go[2] = {-1, -1};
};

}  // namespace

// The real table read through held names: a process that takes the name
// between two lookups, by prctl or by starting a program of the name, is
// found by the next, as is a namesake that started in between.
TEST(LinuxSystem, HeldNamesSeeRenamesAndNewcomers) {
  const std::string name = testing_support::UniqueName();
  TempDir programs;
  const std::string program = programs / name;
  ASSERT_EQ(0, std::system(("cp /bin/sleep '" + program + "'").c_str()));
  LinuxSystem system;
  HeldTable table(system);
  ProcessTable snapshot;
  Waiting renamed(name);
  Waiting execs(name, program);
  EXPECT_EQ(0, FindProcess(name.c_str(), snapshot, table));
  EXPECT_GT(table.held(), 2u);

  renamed.Go(name);
  EXPECT_EQ(renamed.pid(), FindProcess(name.c_str(), snapshot, table));
  renamed.End();
  EXPECT_EQ(0, FindProcess(name.c_str(), snapshot, table));

  execs.Go(name);
  EXPECT_EQ(execs.pid(), FindProcess(name.c_str(), snapshot, table));
  execs.End();

  Waiting newcomer(name);
  newcomer.Go(name);
  EXPECT_EQ(newcomer.pid(), FindProcess(name.c_str(), snapshot, table));
  EXPECT_EQ(FindProcess(name.c_str(), FindFirst, system), newcomer.pid());
}

// A held name reads what the stat line names, whatever bytes the name holds;
// a zombie's still reads, and once collected it fails, never to read the
// pid's next process.
TEST(LinuxSystem, HeldNameReadsItsProcessUntilItIsCollected) {
  const std::string odd = "wdt-a )b\\c\nd";
  Waiting child(odd);
  child.Go(odd);
  LinuxSystem system;
  const int name = system.OpenName(child.pid());
  ASSERT_GE(name, 0);
  ProcessName read;
  ProcessEntry entry;
  ASSERT_TRUE(system.ReadName(name, read));
  ASSERT_TRUE(system.ReadEntry(child.pid(), entry));
  EXPECT_EQ(entry.name, read.view());
  kill(child.pid(), SIGKILL);
  for (int i = 0; i < 2000 && system.ReadEntry(child.pid(), entry); ++i) usleep(5000);
  EXPECT_TRUE(system.ReadName(name, read));  // a zombie
  EXPECT_EQ(odd, read.view());
  child.End();
  EXPECT_FALSE(system.ReadName(name, read));
  system.CloseName(name);
}

// The last pid given moves with each process made; a tree laid out like
// /proc tells none.
TEST(LinuxSystem, LastPidMovesWithEachProcessMade) {
  LinuxSystem system;
  const uint64_t before = system.LastPid();
  ASSERT_GT(before, 0u);
  Waiting child("wdt-lastpid");
  EXPECT_NE(before, system.LastPid());
  TempDir tree;
  EXPECT_EQ(0u, LinuxSystem(tree.path().c_str()).LastPid());
}

// The pids given between two marks: a process made there is told, a thread
// is not (it is no process of the table).
TEST(LinuxSystem, NewPidsAreTheProcessesMadeBetweenTwoMarks) {
  LinuxSystem system;
  const uint64_t from = system.LastPid();
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread thread([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    while (!done) usleep(1000);
  });
  while (tid == 0) usleep(1000);
  Waiting child("wdt-newpid");
  const uint64_t to = system.LastPid();
  std::vector<int64_t> told;
  const bool tells =
      system.ListNewPids(from, to, 100000, [&](int64_t pid) { told.push_back(pid); });
  done = true;
  thread.join();
  ASSERT_TRUE(tells);
  EXPECT_NE(told.end(), std::find(told.begin(), told.end(), child.pid()));
  EXPECT_EQ(told.end(), std::find(told.begin(), told.end(), tid.load()));
  EXPECT_FALSE(system.ListNewPids(from, to, 0, [](int64_t) {}) && to != from);
}

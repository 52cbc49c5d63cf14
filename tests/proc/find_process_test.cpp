#include "proc/find_process.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "proc/process_table.h"
#include "proc/program_watch.h"
#include "proc/restart.h"
#include "proc/system.h"
#include "tests/support/fake_system.h"

using testing_support::FakeSystem;

namespace {

constexpr int64_t kOwnPid = FakeSystem::kOwnPid;

}  // namespace

TEST(FindProcess, FindFirstGivesTheLowestPidUnlessItIsOurs) {
  struct Case {
    const char* what;
    std::vector<std::pair<int64_t, std::string>> processes;
    const char* name;
    int64_t expected;
  };
  const Case kCases[] = {
      {"lowest of several",
       {{kOwnPid + 9, "n"}, {kOwnPid + 2, "n"}, {kOwnPid + 5, "m"}},
       "n",
       kOwnPid + 2},
      {"no match", {{kOwnPid + 9, "n"}}, "m", 0},
      {"empty table", {}, "n", 0},
      {"match is case-sensitive and whole",
       {{kOwnPid + 1, "Name"}, {kOwnPid + 2, "nam"}},
       "name",
       0},
      {"own process first", {{kOwnPid, "n"}, {kOwnPid + 3, "n"}}, "n", 0},
      {"own process later", {{kOwnPid - 1, "n"}, {kOwnPid, "n"}}, "n", kOwnPid - 1},
      {"no name means the own name",
       {{kOwnPid - 1, "self"}, {kOwnPid, "self"}},
       nullptr,
       kOwnPid - 1},
      // Not knowing its own name, it must not stand in for processes of the
      // empty name: with TerminateAll they would all be killed.
      {"no name and no own entry", {{kOwnPid - 1, ""}, {kOwnPid + 1, "self"}}, nullptr, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeSystem proc;
    for (const auto& [pid, name] : c.processes) proc.Add(pid, name);
    EXPECT_EQ(c.expected, FindProcess(c.name, FindFirst, proc));
    EXPECT_TRUE(proc.killed.empty());
  }
}

TEST(FindProcess, TerminateAllKillsEveryOtherMatchInAscendingPid) {
  FakeSystem proc;
  proc.Add(kOwnPid + 40, "n");
  proc.Add(kOwnPid - 3, "n");
  proc.Add(kOwnPid, "n");
  proc.Add(kOwnPid + 7, "n");
  proc.Add(kOwnPid + 8, "other");

  EXPECT_EQ(kOwnPid + 40, FindProcess("n", TerminateAll, proc));
  const std::vector<int64_t> expected = {kOwnPid - 3, kOwnPid + 7, kOwnPid + 40};
  EXPECT_EQ(expected, proc.killed);
  EXPECT_EQ(expected, proc.collected);  // each before its wait ended
}

TEST(FindProcess, TerminateAllWithNothingToKillGivesZero) {
  FakeSystem proc;
  proc.Add(kOwnPid, "n");
  proc.Add(kOwnPid + 1, "m");
  EXPECT_EQ(0, FindProcess("n", TerminateAll, proc));
  EXPECT_EQ(0, FindProcess("absent", TerminateAll, proc));
  EXPECT_TRUE(proc.killed.empty());
}

// An instance that appears after the snapshot of a restart, even under a
// higher pid than those being killed, is neither killed nor waited for; the
// next lookup sees it.
TEST(FindProcess, InstanceStartedAfterTheSnapshotIsNotKilledButSeenAfterwards) {
  FakeSystem proc;
  proc.Add(kOwnPid + 1, "n");
  proc.Add(kOwnPid + 2, "n");
  proc.forksOnKill[kOwnPid + 1] = kOwnPid + 9;
  EXPECT_EQ(kOwnPid + 2, FindProcess("n", TerminateAll, proc));
  EXPECT_EQ((std::vector<int64_t>{kOwnPid + 1, kOwnPid + 2}), proc.killed);
  EXPECT_EQ(kOwnPid + 9, FindProcess("n", FindFirst, proc));
}

// A lookup that keeps its snapshot's storage holds only the entries that
// bear the name, so that its size does not grow with the process table.
TEST(FindProcess, SnapshotHoldsOnlyTheProcessesOfTheName) {
  FakeSystem proc;
  for (int64_t pid = 1; pid <= 50; ++pid) proc.Add(kOwnPid + pid, pid % 10 == 0 ? "n" : "crowd");
  ProcessTable snapshot;
  EXPECT_EQ(kOwnPid + 10, FindProcess("n", FindFirst, proc, snapshot));
  EXPECT_EQ(5u, snapshot.size());
  EXPECT_EQ(0, FindProcess("absent", FindFirst, proc, snapshot));
  EXPECT_EQ(0u, snapshot.size());
}

// A watched name longer than the kernel keeps is compared by its first 15
// bytes wherever a name is compared: the lookup, the held process, the kill
// pass and the check before each signal.
TEST(FindProcess, NameLongerThanTheKernelKeepsMatchesItsFirstFifteenBytes) {
  const char* const kWatched = "wdt-twenty-bytes-nam";
  struct Case {
    const char* listed;
    bool matches;
  };
  const Case kCases[] = {
      {"wdt-twenty-byte", true},        // what the kernel shows for that file name
      {"wdt-twenty-byt", false},        // one byte short
      {"wdt-twenty-bytx", false},       // the 15th byte differs
      {"wdt-twenty-bytes-nam", false},  // whole: no process of this kernel shows it
  };
  const int64_t pid = kOwnPid + 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.listed);
    FakeSystem proc;
    proc.Add(pid, c.listed);
    EXPECT_EQ(c.matches ? pid : 0, FindProcess(kWatched, FindFirst, proc));
    ProgramWatch watch(kWatched, proc);
    EXPECT_EQ(c.matches, watch.Running());
    EXPECT_EQ(c.matches, watch.Running());
    // Found, the process is held, and confirmed under the name without a
    // scan; missing, it stays so until a process changes.
    EXPECT_EQ(1u, watch.scans());
    TerminateDVR(pid, kWatched, proc);
    EXPECT_EQ(c.matches, !proc.killed.empty());
    proc.Add(pid, c.listed);
    EXPECT_EQ(c.matches ? pid : 0, FindProcess(kWatched, TerminateAll, proc));
    proc.Add(pid, c.listed);
    proc.killed.clear();
    RestartDVR("/opt/wdt/launch", kWatched, proc);
    EXPECT_EQ(c.matches, !proc.killed.empty());
  }
}

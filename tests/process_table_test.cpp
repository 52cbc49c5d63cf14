#include "proc/process_table.h"

#include "proc/find_process.h"
#include "proc/linux_system.h"
#include "proc/program_watch.h"
#include "proc/restart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

const int64_t kOwnPid = getpid();

// A /proc-like tree whose "processes" are only stat files, and a signaller
// that records instead of killing: killing an entry removes it, unless the
// test made it unkillable or gave its pid a successor. Every Add makes a new
// process, even under a pid that was used before: a pin holds the process,
// not the pid, as a pidfd does. The clock moves only when the wait pauses.
// The tree, made before the system that reads it.
struct FixtureTree {
  TempDir m_root;
};

class FakeSystem : private FixtureTree, public LinuxSystem {
 public:
  FakeSystem() : LinuxSystem(m_root.path().c_str()) {}
  const char* ProcRoot() const { return m_root.path().c_str(); }

  void Add(int64_t pid, const std::string& name, char state = 'S') {
    const int generation = ++m_generation[pid];
    // The start time (the 22nd field) tells this process from a later one
    // under its pid, as the kernel's does.
    std::string line = std::to_string(pid) + " (" + name + ") " + state;
    for (int field = 0; field < 18; ++field) line += " 1";
    AddRaw(std::to_string(pid), line + " " + std::to_string(generation));
  }
  void AddRaw(const std::string& entry, const std::string& statLine) {
    std::filesystem::create_directories(m_root / entry);
    WriteFile(m_root / entry + "/stat", statLine);
  }
  void Remove(int64_t pid) {
    ++m_generation[pid];
    std::filesystem::remove_all(m_root / std::to_string(pid));
  }

  std::unique_ptr<PinnedProcess> Pin(int64_t pid) override {
    return std::make_unique<Pinned>(*this, pid);
  }
  void Pause(long ms) override {
    pauses.push_back(ms);
    m_now += ms;
  }
  int64_t SteadyMs() override { return m_now; }
  void StartCommand(const char*) override { startedAt.push_back(m_now); }
  void CollectEndedChildren() override {}
  void CollectEndedChild(int64_t pid) override { collected.push_back(pid); }

  std::vector<int64_t> killed;
  std::vector<int64_t> missed;  // signals through a pin whose process had gone
  std::vector<long> pauses;
  std::vector<int64_t> collected;            // pids whose collection was asked for
  std::vector<int64_t> startedAt;            // when the restart command was started
  std::vector<int64_t> unkillable;           // signalled, but they stay
  std::vector<int64_t> refused;              // the signal itself fails
  std::map<int64_t, std::string> successor;  // who takes a killed pid over
  std::map<int64_t, int64_t> forksOnKill;    // a process that appears when pid is killed
  std::string forkedName = "n";              // the name it bears

 private:
  struct Pinned : PinnedProcess {
    Pinned(FakeSystem& system, int64_t pid)
        : system(system), pid(pid), generation(system.m_generation[pid]) {}
    bool Ended() override { return system.m_generation[pid] != generation; }
    bool Kill() override {
      if (Ended()) {
        system.missed.push_back(pid);
        return false;
      }
      for (int64_t forbidden : system.refused) {
        if (forbidden == pid) return false;
      }
      system.killed.push_back(pid);
      if (auto fork = system.forksOnKill.find(pid); fork != system.forksOnKill.end()) {
        system.Add(fork->second, system.forkedName);
      }
      if (auto next = system.successor.find(pid); next != system.successor.end()) {
        system.Add(pid, next->second);
        return true;
      }
      for (int64_t stubborn : system.unkillable) {
        if (stubborn == pid) return true;
      }
      system.Remove(pid);
      return true;
    }
    FakeSystem& system;
    int64_t pid;
    int generation;
  };

  std::map<int64_t, int> m_generation;
  int64_t m_now = 0;
};

std::vector<std::pair<int64_t, std::string>> Rows(const ProcessTable& table) {
  std::vector<std::pair<int64_t, std::string>> rows;
  for (const ProcessEntry& entry : table) rows.emplace_back(entry.pid, entry.name);
  return rows;
}

}  // namespace

TEST(ProcessTable, KeepsAscendingPidAndTheFirstEntryOfAPid) {
  ProcessTable table;
  table.Insert({5, "first"});
  table.Insert({3, "low"});
  table.Insert({9, "high"});
  table.Insert({5, "second"});
  const std::vector<std::pair<int64_t, std::string>> expected = {
      {3, "low"}, {5, "first"}, {9, "high"}};
  EXPECT_EQ(expected, Rows(table));
}

TEST(UpdateProcessList, ListsOnlyLivingProcessesWithReadableStatLines) {
  FakeSystem proc;
  proc.Add(300, "my prog");
  proc.Add(100, "a)b");
  proc.Add(200, "zombie", 'Z');
  proc.Add(201, "dead", 'X');
  proc.AddRaw("400", "400 (garbage");
  proc.AddRaw("77", "78 (pid from the line) S 1");  // the pid comes from the line
  std::filesystem::create_directories(proc.ProcRoot() + std::string("/500"));  // no stat
  proc.AddRaw("self", "600 (self) S 1");  // not a process entry
  proc.AddRaw("sys", "601 (sys) S 1");

  ProcessTable table;
  EXPECT_EQ(kOwnPid, updateProcessList(table, nullptr, 0, proc.ProcRoot()));
  const std::vector<std::pair<int64_t, std::string>> expected = {
      {78, "pid from the line"}, {100, "a)b"}, {300, "my prog"}};
  EXPECT_EQ(expected, Rows(table));
}

TEST(UpdateProcessList, BoundsNamesAndCapturesTheOwnName) {
  FakeSystem proc;
  const std::string longName(600, 'n');
  proc.Add(kOwnPid, longName);

  char ownName[64] = {};
  ProcessTable table;
  updateProcessList(table, ownName, sizeof ownName, proc.ProcRoot());
  ASSERT_EQ(1u, table.size());
  EXPECT_EQ(std::string(511, 'n'), table.begin()->name);
  EXPECT_EQ(std::string(63, 'n'), std::string(ownName));

  // A buffer of size 0 takes nothing at all.
  char untouched[8] = "keep";
  updateProcessList(table, untouched, 0, proc.ProcRoot());
  EXPECT_STREQ("keep", untouched);
}

TEST(UpdateProcessList, UnopenableRootIsFatal) {
  EXPECT_EXIT(
      {
        ProcessTable table;
        updateProcessList(table, nullptr, 0, "/nonexistent/wdt-proc");
      },
      testing::ExitedWithCode(1), "^\\[Watchdog\\]: Fatal error: Could not open /proc!\n$");
}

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

TEST(TerminateDVR, SendsNothingToAPidThatIsGoneOrRenamed) {
  FakeSystem proc;
  proc.Add(kOwnPid + 1, "someone else");
  TerminateDVR(kOwnPid + 1, "n", proc);
  TerminateDVR(kOwnPid + 2, "n", proc);
  TerminateDVR(kOwnPid + 2, nullptr, proc);
  EXPECT_TRUE(proc.killed.empty());
}

TEST(TerminateDVR, EndsWhenThePidPassesToAnotherName) {
  FakeSystem proc;
  proc.Add(kOwnPid + 1, "n");
  proc.successor[kOwnPid + 1] = "newcomer";
  TerminateDVR(kOwnPid + 1, "n", proc);
  EXPECT_EQ(std::vector<int64_t>{kOwnPid + 1}, proc.killed);
  EXPECT_TRUE(proc.pauses.empty());
}

TEST(TerminateDVR, WaitForAProcessThatStaysIsPacedAndBounded) {
  FakeSystem proc;
  proc.Add(kOwnPid + 1, "stubborn");
  proc.unkillable.push_back(kOwnPid + 1);

  TerminateDVR(kOwnPid + 1, "stubborn", proc);

  EXPECT_EQ(std::vector<int64_t>{kOwnPid + 1}, proc.killed);  // signalled once only
  ASSERT_GE(proc.pauses.size(), 3u);
  EXPECT_EQ(kTerminatePollFirstMs, proc.pauses.front());
  long total = 0;
  for (size_t i = 0; i < proc.pauses.size(); ++i) {
    if (i > 0) {
      EXPECT_GE(proc.pauses[i], proc.pauses[i - 1]);
    }
    EXPECT_LE(proc.pauses[i], kTerminatePollMaxMs);
    total += proc.pauses[i];
  }
  EXPECT_EQ(kTerminatePollMaxMs, proc.pauses.back());
  EXPECT_GE(total, kTerminateWaitLimitMs);
  EXPECT_LT(total, kTerminateWaitLimitMs + kTerminatePollMaxMs);
}

TEST(TerminateDVR, ASignalThatWasRefusedIsNotWaitedFor) {
  FakeSystem proc;
  proc.Add(kOwnPid + 1, "n");
  proc.Add(kOwnPid + 2, "n");
  proc.refused.push_back(kOwnPid + 1);
  EXPECT_EQ(kOwnPid + 2, FindProcess("n", TerminateAll, proc));
  EXPECT_EQ(std::vector<int64_t>{kOwnPid + 2}, proc.killed);
  EXPECT_TRUE(proc.pauses.empty());
}

TEST(FakeSystem, APinOutlivesItsPid) {
  FakeSystem proc;
  proc.Add(kOwnPid + 1, "n");
  const std::unique_ptr<PinnedProcess> pin = proc.Pin(kOwnPid + 1);
  proc.Remove(kOwnPid + 1);
  proc.Add(kOwnPid + 1, "n");  // the same pid and name, another process
  EXPECT_TRUE(pin->Ended());
  EXPECT_FALSE(pin->Kill());
  EXPECT_TRUE(proc.killed.empty());
  EXPECT_EQ(kOwnPid + 1, FindProcess("n", FindFirst, proc));
}

// Each row: the program found and held, then one change to the table, then a
// cycle. Whether that cycle sees the program is what a full lookup says; the
// held process spares the scan only while it still runs under the name.
TEST(ProgramWatch, HeldProcessAnswersOnlyWhileItStillRunsUnderTheName) {
  struct Case {
    const char* what;
    std::function<void(FakeSystem&)> change;
    bool seen;
    uint64_t scans;
  };
  const int64_t held = kOwnPid + 10;
  const Case kCases[] = {
      {"nothing changed", [](FakeSystem&) {}, true, 1},
      {"a second instance with a lower pid", [](FakeSystem& p) { p.Add(kOwnPid + 5, "n"); }, true,
       1},
      {"it ended", [&](FakeSystem& p) { p.Remove(held); }, false, 2},
      {"it became a zombie", [&](FakeSystem& p) { p.Add(held, "n", 'Z'); }, false, 2},
      {"it changed its name", [&](FakeSystem& p) { p.Add(held, "exec'd"); }, false, 2},
      {"its pid went to another name",
       [&](FakeSystem& p) {
         p.Remove(held);
         p.Add(held, "other");
       },
       false, 2},
      {"its pid went to the same name",
       [&](FakeSystem& p) {
         p.Remove(held);
         p.Add(held, "n");
       },
       true, 2},
      {"it ended, another instance runs",
       [&](FakeSystem& p) {
         p.Remove(held);
         p.Add(kOwnPid + 20, "n");
       },
       true, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeSystem proc;
    proc.Add(held, "n");
    ProgramWatch watch("n", proc);
    ASSERT_TRUE(watch.Seen());
    c.change(proc);
    EXPECT_EQ(c.seen, watch.Seen());
    EXPECT_EQ(c.scans, watch.scans());
    EXPECT_EQ(c.seen, FindProcess("n", FindFirst, proc) != 0);
  }
}

TEST(ProgramWatch, NeverHoldsThisProcess) {
  FakeSystem proc;
  proc.Add(kOwnPid, "n");
  proc.Add(kOwnPid + 1, "n");
  ProgramWatch watch("n", proc);
  for (int cycle = 1; cycle <= 3; ++cycle) {
    EXPECT_FALSE(watch.Seen());  // the lowest pid bearing the name is this one
    EXPECT_EQ(static_cast<uint64_t>(cycle), watch.scans());
  }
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
    EXPECT_EQ(c.matches, watch.Seen());
    EXPECT_EQ(c.matches, watch.Seen());
    // Found, the process is held, and confirmed under the name without a scan.
    EXPECT_EQ(c.matches ? 1u : 2u, watch.scans());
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

// A prefork server whose pid is above its workers' (the pid counter wrapped)
// respawns each worker that the kill pass meets before it. Later passes kill
// those too; what refused the signal or outlived its wait is met once, and
// neither signalled nor waited for again.
TEST(RestartDVR, KillsWhatAppearsDuringTheKillAndMeetsEachProcessOnce) {
  FakeSystem proc;
  const int64_t refused = kOwnPid + 1;
  const int64_t stubborn = kOwnPid + 2;
  const int64_t server = kOwnPid + 50;
  proc.Add(refused, "n");
  proc.refused.push_back(refused);
  proc.Add(stubborn, "n");
  proc.unkillable.push_back(stubborn);
  for (int64_t worker = kOwnPid + 10; worker < kOwnPid + 14; ++worker) {
    proc.Add(worker, "n");
    proc.forksOnKill[worker] = worker + 20;  // respawned, still below the server
  }
  proc.Add(server, "n");

  RestartDVR("/opt/wdt/launch", "n", proc);

  const std::vector<int64_t> expected = {stubborn,      kOwnPid + 10, kOwnPid + 11, kOwnPid + 12,
                                         kOwnPid + 13,  server,       kOwnPid + 30, kOwnPid + 31,
                                         kOwnPid + 32,  kOwnPid + 33};
  EXPECT_EQ(expected, proc.killed);
  long waited = 0;
  for (long pause : proc.pauses) waited += pause < kPauseAfterTerminationMs ? pause : 0;
  EXPECT_LT(waited, kTerminateWaitLimitMs + kTerminatePollMaxMs) << "a wait was repeated";
  ASSERT_EQ(kPauseAfterTerminationMs, proc.pauses.back());
  EXPECT_EQ(1, std::count(proc.pauses.begin(), proc.pauses.end(), kPauseAfterTerminationMs));
  ASSERT_EQ(1u, proc.startedAt.size());
  // Only what refused or outlived the signal still bears the name.
  EXPECT_EQ(refused, FindProcess("n", FindFirst, proc));
  proc.refused.clear();
  proc.unkillable.clear();
  proc.killed.clear();
  EXPECT_EQ(stubborn, FindProcess("n", TerminateAll, proc));
  EXPECT_EQ((std::vector<int64_t>{refused, stubborn}), proc.killed);
}

// Each process killed starts the next under the name: the passes end at
// their bound, in number (at once) or in time (each outlives its signal),
// and the program is started.
TEST(RestartDVR, ForkStormUnderTheNameEndsTheKillAtItsBound) {
  struct Case {
    const char* what;
    bool outlives;
    size_t killed;
    int64_t startedBy;
  };
  const int64_t kWait = kTerminateWaitLimitMs + kTerminatePollMaxMs;
  const Case kCases[] = {
      {"each ends at once", false, kKillPassesMax, kPauseAfterTerminationMs},
      // The first pass waits out one; so does the second, which begins before
      // its time is up and ends after it.
      {"each outlives its signal", true, 2,
       kWait + kKillPassesAfterFirstMs + kWait + kPauseAfterTerminationMs},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeSystem proc;
    proc.Add(kOwnPid + 1, "n");
    for (int64_t pid = kOwnPid + 1; pid < kOwnPid + 100; ++pid) {
      proc.forksOnKill[pid] = pid + 1;
      if (c.outlives) proc.unkillable.push_back(pid);
    }
    RestartDVR("/opt/wdt/launch", "n", proc);
    EXPECT_EQ(c.killed, proc.killed.size());
    ASSERT_EQ(1u, proc.startedAt.size());
    EXPECT_LE(proc.startedAt[0], c.startedBy);
  }
}

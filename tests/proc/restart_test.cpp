#include "proc/restart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "proc/find_process.h"
#include "proc/held_table.h"
#include "proc/terminate.h"
#include "tests/support/fake_system.h"

using testing_support::FakeSystem;

namespace {

constexpr int64_t kOwnPid = FakeSystem::kOwnPid;

}  // namespace

// A prefork server whose pid is above its workers' (the pid counter wrapped)
// respawns each worker that the terminate pass meets before it. Later passes kill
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

  const std::vector<int64_t> expected = {stubborn,     kOwnPid + 10, kOwnPid + 11, kOwnPid + 12,
                                         kOwnPid + 13, server,       kOwnPid + 30, kOwnPid + 31,
                                         kOwnPid + 32, kOwnPid + 33};
  EXPECT_EQ(expected, proc.killed);
  long waited = 0;
  for (long pause : proc.pauses) waited += pause < kPauseAfterTerminationMs ? pause : 0;
  EXPECT_LT(waited, kTerminateWaitLimitMs + kTerminatePollMaxMs) << "a wait was repeated";
  ASSERT_EQ(kPauseAfterTerminationMs, proc.pauses.back());
  EXPECT_EQ(1, std::count(proc.pauses.begin(), proc.pauses.end(), kPauseAfterTerminationMs));
  ASSERT_EQ(1u, proc.started.size());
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
      {"each ends at once", false, kTerminatePassesMax, kPauseAfterTerminationMs},
      // The first pass waits out one; so does the second, which begins before
      // its time is up and ends after it.
      {"each outlives its signal", true, 2,
       kWait + kTerminatePassesAfterFirstMs + kWait + kPauseAfterTerminationMs},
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
    ASSERT_EQ(1u, proc.started.size());
    EXPECT_LE(proc.startedAtMs[0], c.startedBy);
  }
}

// A process killed in the first pass has gone, and a new one under the name
// takes its pid while the pass goes on (killing the next one starts it): it
// is another process, met for the first time, and the next pass kills it.
TEST(RestartDVR, ANewProcessUnderThePidOfOneKilledBeforeIsKilledToo) {
  FakeSystem proc;
  const int64_t first = kOwnPid + 1;
  const int64_t second = kOwnPid + 2;
  proc.Add(first, "n");
  proc.Add(second, "n");
  proc.forksOnKill[second] = first;

  RestartDVR("/opt/wdt/launch", "n", proc);

  EXPECT_EQ((std::vector<int64_t>{first, second, first}), proc.killed);
  EXPECT_EQ(0, FindProcess("n", FindFirst, proc)) << "the newcomer outlived the restart";
  ASSERT_EQ(1u, proc.started.size());
}

// A restart while the program is missing reads the table through the names
// that the watch holds: what took the name since the last lookup (a held
// process renamed, a newcomer, one that a kill spawned) is killed all the
// same, and the killed ones' names are given up.
TEST(RestartDVR, ThroughHeldNamesKillsWhatBearsTheNameNow) {
  FakeSystem proc;
  for (int64_t pid = kOwnPid + 1; pid <= kOwnPid + 3; ++pid) proc.Add(pid, "x");
  HeldTable table(proc);
  ProcessTable snapshot;
  ASSERT_EQ(0, FindProcess("n", snapshot, table));
  proc.Rename(kOwnPid + 2, "n");
  proc.Add(kOwnPid + 4, "n");
  proc.forksOnKill[kOwnPid + 4] = kOwnPid + 5;
  const uint64_t opens = proc.nameOpens;
  RestartDVR("/opt/wdt/launch", "n", proc, false, nullptr, &table);
  EXPECT_EQ((std::vector<int64_t>{kOwnPid + 2, kOwnPid + 4, kOwnPid + 5}), proc.killed);
  ASSERT_FALSE(proc.pauses.empty());
  EXPECT_EQ(kPauseAfterTerminationMs, proc.pauses.back());
  EXPECT_EQ(1u, proc.started.size());
  EXPECT_EQ(2u, proc.nameOpens - opens);  // the two newcomers
  EXPECT_EQ(2u, table.held());            // the two that were not killed
  EXPECT_EQ(2u, proc.namesOpen());
}

/*
 * Checks how a process is signalled and then waited for, on a fake system that records signals and
 * pauses. The first test runs scenarios that must end without a single pause. The second keeps a
 * signalled process alive and examines the series of pauses that follows.
 */
#include "proc/terminate.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "proc/find_process.h"
#include "tests/support/fake_system.h"

using testing_support::FakeSystem;

namespace {

constexpr int64_t kOwnPid = FakeSystem::kOwnPid;

}  // namespace

// Where the signal is not sent, or the pid leaves the name at once, nothing
// is waited for.
TEST(TerminateDVR, SignalsOnlyAProcessThatStillBearsTheNameAndWaitsOnlyForOneThatStays) {
  struct Case {
    const char* what;
    // Sets up the processes and makes the call itself, since the last row goes through FindProcess
    // instead.
    std::function<void(FakeSystem&)> act;
    std::vector<int64_t> killed;
  };
  const Case kCases[] = {
      {"a pid that is gone", [](FakeSystem& proc) { TerminateDVR(kOwnPid + 2, "n", proc); }, {}},
      {"a pid that is gone, any name",
       [](FakeSystem& proc) { TerminateDVR(kOwnPid + 2, nullptr, proc); },
       {}},
      {"a pid under another name",
       [](FakeSystem& proc) {
         proc.Add(kOwnPid + 2, "someone else");
         TerminateDVR(kOwnPid + 2, "n", proc);
       },
       {}},
      {"a pid that passes to another name once signalled",
       [](FakeSystem& proc) {
         proc.Add(kOwnPid + 2, "n");
         // After the signal the pid exists again under this name, so a wait that looked at the pid
         // alone would go on.
         proc.successor[kOwnPid + 2] = "newcomer";
         TerminateDVR(kOwnPid + 2, "n", proc);
       },
       {kOwnPid + 2}},
      {"a signal refused, in a pass that goes on to the next",
       [](FakeSystem& proc) {
         proc.Add(kOwnPid + 1, "n");
         proc.Add(kOwnPid + 2, "n");
         proc.refused.push_back(kOwnPid + 1);
         EXPECT_EQ(kOwnPid + 2, FindProcess("n", TerminateAll, proc));
       },
       {kOwnPid + 2}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeSystem proc;
    c.act(proc);
    EXPECT_EQ(c.killed, proc.killed);
    EXPECT_TRUE(proc.pauses.empty());
  }
}

TEST(TerminateDVR, WaitForAProcessThatStaysIsPacedAndBounded) {
  FakeSystem proc;
  proc.Add(kOwnPid + 1, "stubborn");
  proc.unkillable.push_back(kOwnPid + 1);

  TerminateDVR(kOwnPid + 1, "stubborn", proc);

  EXPECT_EQ(std::vector<int64_t>{kOwnPid + 1}, proc.killed);  // signalled once only
  // Stops the test before front() and back() could read an empty vector.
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
  // The last pause may start just short of the limit, so the total can pass it, but by less than
  // one longest pause.
  EXPECT_GE(total, kTerminateWaitLimitMs);
  EXPECT_LT(total, kTerminateWaitLimitMs + kTerminatePollMaxMs);
}

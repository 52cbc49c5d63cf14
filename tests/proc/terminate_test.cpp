#include "proc/terminate.h"

#include <gtest/gtest.h>

#include <vector>

#include "proc/find_process.h"
#include "tests/support/fake_system.h"

using testing_support::FakeSystem;

namespace {

constexpr int64_t kOwnPid = FakeSystem::kOwnPid;

}  // namespace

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

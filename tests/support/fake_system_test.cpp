#include "tests/support/fake_system.h"

#include <gtest/gtest.h>

#include <memory>

#include "proc/find_process.h"

using testing_support::FakeSystem;

namespace {

constexpr int64_t kOwnPid = FakeSystem::kOwnPid;

}  // namespace

// What the tests of the policy rely on: a pin holds a process, not its pid.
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

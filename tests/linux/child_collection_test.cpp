// Ended children are collected where a wait needs them gone, and a zombie
// that another parent keeps neither counts nor stalls a wait.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "linux/without_system.h"
#include "proc/find_process.h"
#include "tests/support/test_support.h"

using testing_support::CommandName;
using testing_support::Listed;
using testing_support::NamedChild;
using testing_support::ProcessState;
using testing_support::UniqueName;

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

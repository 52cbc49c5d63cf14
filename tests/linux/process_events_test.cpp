// The kernel's process events, as a watch of changes tells them.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>

#include "linux/linux_system.h"
#include "tests/support/test_support.h"

namespace {

// A child that takes name, then waits to be killed.
pid_t RenamedChild(const std::string& name) {
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_NAME, name.c_str());
    for (;;) pause();
  }
  return child;
}

void EndChild(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

// Told: a process renamed to the name, a program of the name started. Not
// told: other names, forks and exits. A tree laid out like /proc has no
// events, so every read of it must be made.
TEST(ProcessEvents, TellsWhatMayHaveTakenTheName) {
  testing_support::TempDir tree;
  EXPECT_EQ(nullptr, LinuxSystem(tree.path().c_str()).WatchProcessChanges("x"));
  const std::string name = testing_support::UniqueName();
  LinuxSystem system;
  std::unique_ptr<ProcessChanges> changes = system.WatchProcessChanges(name.c_str());
  if (changes == nullptr) {
    GTEST_SKIP() << "no process events here (they take root in the first namespaces)";
  }
  const std::string program = tree / name;
  ASSERT_EQ(0, std::system(("cp /bin/sleep '" + program + "'").c_str()));
  const auto started = [](const std::string& path) {
    const pid_t child = fork();
    if (child == 0) {
      execl(path.c_str(), path.c_str(), "30", nullptr);
      _exit(127);
    }
    return child;
  };
  const auto settled = [](pid_t pid, const std::string& comm) {
    for (int i = 0; i < 400 && testing_support::CommandName(pid) != comm; ++i) usleep(5000);
  };

  struct Case {
    const char* what;
    std::function<pid_t()> act;
    bool told;
  };
  const Case kCases[] = {
      {"renamed to another name", [&] { return RenamedChild("wdt-other"); }, false},
      {"a fork that exits",
       [] {
         const pid_t p = fork();
         if (p == 0) _exit(0);
         return p;
       },
       false},
      {"another program started", [&] { return started("/bin/sleep"); }, false},
      {"renamed to the name", [&] { return RenamedChild(name); }, true},
      {"the program of the name started", [&] { return started(program); }, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    changes->Happened();
    const pid_t child = c.act();
    if (c.told) settled(child, name);
    usleep(20000);
    EXPECT_EQ(c.told, changes->Happened());
    EndChild(child);
  }
}

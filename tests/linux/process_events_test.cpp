// The kernel's process events, as a watch of changes tells them.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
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

// The process that bears name as its command name; 0 for none.
pid_t Bearer(const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") == std::string::npos &&
        testing_support::CommandName(std::stoi(pid)) == name) {
      return std::stoi(pid);
    }
  }
  return 0;
}

// A thread that bears a name does not make its process bear it, but a process
// it forks does: that fork is told when the name is the watched one, and only
// then, though the thread took the name before (its renaming was told once).
TEST(ProcessEvents, TellsAProcessForkedByAThreadOfTheName) {
  const std::string name = testing_support::UniqueName();
  LinuxSystem system;
  std::unique_ptr<ProcessChanges> changes = system.WatchProcessChanges(name.c_str());
  if (changes == nullptr) {
    GTEST_SKIP() << "no process events here (they take root in the first namespaces)";
  }
  const std::string other = testing_support::UniqueName();
  for (const std::string& threadName : {other, name}) {
    SCOPED_TRACE(threadName == name ? "the thread bears the name" : "it bears another");
    const pid_t helper = fork();
    if (helper == 0) {
      execl(THREAD_FORKS, THREAD_FORKS, threadName.c_str(), nullptr);
      _exit(127);
    }
    ASSERT_GT(helper, 0);
    const std::string tasks = "/proc/" + std::to_string(helper) + "/task";
    const auto threadNamed = [&] {
      std::error_code gone;
      for (const auto& task : std::filesystem::directory_iterator(tasks, gone)) {
        if (testing_support::ReadFile(task.path() / "comm") == threadName + "\n") return true;
      }
      return false;
    };
    for (int i = 0; i < 400 && !threadNamed(); ++i) usleep(5000);
    EXPECT_TRUE(threadNamed());
    EXPECT_EQ(0, testing_support::CommandName(helper).rfind("thread_forks", 0));
    changes->Happened();
    kill(helper, SIGUSR1);
    pid_t child = 0;
    for (int i = 0; i < 400 && (child = Bearer(threadName)) == 0; ++i) usleep(5000);
    EXPECT_NE(0, child);
    usleep(20000);
    EXPECT_EQ(threadName == name, changes->Happened());
    EndChild(helper);
    if (child > 0) kill(child, SIGKILL);
  }
}

// The kernel's process events, as a watch of changes tells them.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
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

// A renaming and a program's start are told, a fork and an exit are not; a
// tree laid out like /proc has no events, so every read of it must be made.
TEST(ProcessEvents, TellsRenamingsAndStartsOfPrograms) {
  testing_support::TempDir tree;
  EXPECT_EQ(nullptr, LinuxSystem(tree.path().c_str()).WatchProcessChanges());
  LinuxSystem system;
  std::unique_ptr<ProcessChanges> changes = system.WatchProcessChanges();
  if (changes == nullptr) GTEST_SKIP() << "no process events here (they take root in the first namespaces)";

  const std::string name = testing_support::UniqueName();
  const pid_t renamed = RenamedChild(name);
  for (int i = 0; i < 400 && testing_support::CommandName(renamed) != name; ++i) usleep(5000);
  EXPECT_TRUE(changes->Happened());
  EndChild(renamed);

  const pid_t started = fork();
  if (started == 0) {
    execl("/bin/true", "true", nullptr);
    _exit(127);
  }
  waitpid(started, nullptr, 0);
  EXPECT_TRUE(changes->Happened());

  // A fork and an exit change no name. Other processes of the machine may
  // start programs meanwhile: one quiet try in many is enough.
  bool quiet = false;
  for (int attempt = 0; attempt < 200 && !quiet; ++attempt) {
    changes->Happened();
    const pid_t forked = fork();
    if (forked == 0) _exit(0);
    waitpid(forked, nullptr, 0);
    quiet = !changes->Happened();
  }
  EXPECT_TRUE(quiet) << "forks and exits are told as changes";
}

// The watchdog's own timings, end to end: a vanished program, a hung one, a
// stale heartbeat at start. Windows are wide enough for a loaded machine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/support/test_support.h"

using e2e::Seconds;
using e2e::Watchdog;
using e2e::Watched;
using testing_support::TempDir;

namespace {

// Waits for pid, a child of the test, to end; gives the time it ended.
double EndOf(pid_t pid, Seconds limit) {
  double ended = 0;
  e2e::WaitFor(limit, [&] {
    const char state = testing_support::ProcessState(pid);
    if (state != 'Z' && state != '\0') return false;
    ended = e2e::Now();
    return true;
  });
  return ended;
}

}  // namespace

TEST(Timing, VanishedProgramIsRestartedAboutTwentySecondsAfterItWasLastSeen) {
  TempDir dir;
  Watched program(dir.path());
  const pid_t old = program.StartDirectly();
  Watchdog watchdog(dir.path(), {program.launcher, program.heartbeat, program.name});
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_TRUE(program.Starts().empty());

  kill(old, SIGKILL);
  const double vanished = e2e::Now();
  ASSERT_TRUE(e2e::WaitFor(Seconds(40), [&] { return !program.Starts().empty(); }));
  const double delay = program.Starts()[0] - vanished;
  EXPECT_GT(delay, 15.0);
  EXPECT_LT(delay, 30.0);
  EXPECT_TRUE(e2e::WaitFor(Seconds(5), [&] { return program.Running().size() == 1; }));
}

TEST(Timing, HungProgramIsKilledAboutSixtyFiveSecondsAfterItsLastHeartbeat) {
  TempDir dir;
  Watched program(dir.path());
  const pid_t hung = program.StartDirectly();
  Watchdog watchdog(dir.path(), {program.launcher, program.heartbeat, program.name});
  std::this_thread::sleep_for(std::chrono::seconds(2));
  program.Hang(hung);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  struct stat status;
  ASSERT_EQ(0, stat(program.heartbeat.c_str(), &status));
  const double lastHeartbeat = std::max(status.st_mtime, status.st_ctime);

  const double killed = EndOf(hung, Seconds(100));
  ASSERT_NE(0, killed) << "the hung program was not killed";
  int wait = 0;
  ASSERT_EQ(hung, waitpid(hung, &wait, 0));
  EXPECT_TRUE(WIFSIGNALED(wait) && WTERMSIG(wait) == SIGKILL);
  EXPECT_GT(killed - lastHeartbeat, 63.0);
  EXPECT_LT(killed - lastHeartbeat, 80.0);

  ASSERT_TRUE(e2e::WaitFor(Seconds(20), [&] { return !program.Starts().empty(); }));
  const double pause = program.Starts()[0] - killed;
  EXPECT_GT(pause, 4.8);
  EXPECT_LT(pause, 9.0);
}

TEST(Timing, HeartbeatOlderThanSixtySecondsAtStartRestartsAfterFiveCycles) {
  TempDir dir;
  Watched program(dir.path(), {.heartbeat = "-"});
  const std::string heartbeat = dir / "old-heartbeat";
  testing_support::WriteFile(heartbeat, "");
  std::this_thread::sleep_for(std::chrono::seconds(62));
  const pid_t old = program.StartDirectly();

  const double start = e2e::Now();
  Watchdog watchdog(dir.path(), {program.launcher, heartbeat, program.name});
  const double killed = EndOf(old, Seconds(20));
  ASSERT_NE(0, killed);
  EXPECT_GT(killed - start, 3.0);
  EXPECT_LT(killed - start, 10.0);
  ASSERT_TRUE(e2e::WaitFor(Seconds(15), [&] { return !program.Starts().empty(); }));
  EXPECT_GT(program.Starts()[0] - killed, 4.8);
}

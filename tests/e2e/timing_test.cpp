// The watchdog's own timings, end to end: a vanished program, a hung one, a
// stale heartbeat at start. Windows are wide enough for a loaded machine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/support/test_support.h"

using e2e::Seconds;
using e2e::Watchdog;
using e2e::Watched;
using testing_support::TempDir;
using testing_support::WriteFile;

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

  const double killed = e2e::EndOf(hung, Seconds(100));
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

  Watchdog watchdog(dir.path(), {program.launcher, heartbeat, program.name});
  const double start = e2e::StartOf(watchdog.pid());
  const double killed = e2e::EndOf(old, Seconds(20));
  ASSERT_NE(0, killed);
  EXPECT_GT(killed - start, 3.0);
  EXPECT_LT(killed - start, 10.0);
  ASSERT_TRUE(e2e::WaitFor(Seconds(15), [&] { return !program.Starts().empty(); }));
  EXPECT_GT(program.Starts()[0] - killed, 4.8);
}

// Heartbeat paths that the watchdog cannot empty and whose times stay old: the
// first restart comes 5 cycles after start, as for any stale heartbeat, and
// the new instance then gets its full 60 s from its start.
TEST(Timing, HeartbeatThatCannotBeEmptiedGivesTheNewInstanceItsFullTime) {
  struct Run {
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<Watched> program;
    std::unique_ptr<Watchdog> watchdog;
    pid_t old = 0;
  };
  std::vector<Run> runs;
  for (const char* heartbeat : {"/dev/null", "/proc"}) {
    Run run;
    run.dir = std::make_unique<TempDir>();
    run.program = std::make_unique<Watched>(
        run.dir->path(), Watched::Options{.heartbeat = "-", .launch = Watched::Launch::Exec});
    run.old = run.program->StartDirectly();
    run.watchdog = std::make_unique<Watchdog>(
        run.dir->path(),
        std::vector<std::string>{run.program->launcher, heartbeat, run.program->name});
    runs.push_back(std::move(run));
  }
  for (Run& run : runs) {
    ASSERT_NE(0, e2e::EndOf(run.old, Seconds(20)));
    ASSERT_TRUE(e2e::WaitFor(Seconds(15), [&] { return run.program->Running().size() == 1; }));
  }
  // Before, each new instance was killed about 9 s after its start.
  std::this_thread::sleep_for(std::chrono::seconds(30));
  for (Run& run : runs) {
    EXPECT_EQ(1u, run.program->Starts().size());
    EXPECT_EQ(1u, run.program->Running().size());
  }
}

namespace {

// libfaketime leaves a shared-memory segment and a semaphore in /dev/shm for
// each preloaded process that forks (the watchdog, its launchers). Removed
// when the test ends: those that appeared meanwhile and whose process is gone.
class FaketimeLeftovers {
 public:
  FaketimeLeftovers() : m_before(Entries()) {}
  ~FaketimeLeftovers() {
    for (const auto& [name, pid] : Entries()) {
      if (m_before.count(name) == 0 && kill(pid, 0) != 0) unlink(("/dev/shm/" + name).c_str());
    }
  }

 private:
  static std::map<std::string, pid_t> Entries() {
    std::map<std::string, pid_t> entries;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
      const std::string name = entry.path().filename().string();
      for (const std::string prefix : {"faketime_shm_", "sem.faketime_sem_"}) {
        if (name.rfind(prefix, 0) == 0) entries[name] = std::atoi(name.c_str() + prefix.size());
      }
    }
    return entries;
  }
  std::map<std::string, pid_t> m_before;
};

}  // namespace

// The watchdog alone runs on a stepped wall clock (libfaketime); its ages are
// on a clock that never steps, so a step fakes no hang and hides no fault.
TEST(Timing, ClockStepsNeitherFakeAHangNorHideAFault) {
  const std::string library = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
  if (!testing_support::Exists(library)) GTEST_SKIP() << "libfaketime is not installed";
  const FaketimeLeftovers leftovers;  // declared first: it goes last
  struct Run {
    const char* what = "";
    const char* step = "";
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<Watched> program;
    std::unique_ptr<Watchdog> watchdog;
    pid_t instance = 0;
  };
  std::vector<Run> runs;
  for (auto [what, step] :
       {std::pair{"forward, healthy", "+7200"}, std::pair{"back, vanished", "-7200"},
        std::pair{"back, hung", "-7200"}}) {
    Run run;
    run.what = what;
    run.step = step;
    run.dir = std::make_unique<TempDir>();
    run.program = std::make_unique<Watched>(run.dir->path());
    run.instance = run.program->StartDirectly();
    WriteFile(*run.dir / "clock", "+0");
    run.watchdog = std::make_unique<Watchdog>(
        run.dir->path(),
        std::vector<std::string>{run.program->launcher, run.program->heartbeat, run.program->name},
        std::vector<std::string>{
            "LD_PRELOAD=" + library, "FAKETIME_TIMESTAMP_FILE=" + *run.dir / "clock",
            "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1", "NO_FAKE_STAT=1"});
    runs.push_back(std::move(run));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_EQ(1u, runs[2].program->Pids().size());
  runs[2].program->Hang(runs[2].instance);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double stepped = e2e::Now();
  for (Run& run : runs) WriteFile(*run.dir / "clock", run.step);
  kill(runs[1].instance, SIGKILL);

  // The launchers' own clocks are stepped too, so only pids are compared.
  // A step forward: not killed (it was killed 10 s after the step).
  EXPECT_EQ(0, e2e::EndOf(runs[0].instance, Seconds(25)));
  // A step back, vanished at the step: restarted about 20 s later.
  EXPECT_TRUE(e2e::WaitFor(Seconds(std::max(1.0, stepped + 32 - e2e::Now())),
                           [&] { return runs[1].program->Pids().size() == 2; }));
  EXPECT_GT(e2e::Now() - stepped, 14.0);
  // A step back, hung at the step: killed about 65 s after its last heartbeat.
  const double killed = e2e::EndOf(runs[2].instance, Seconds(stepped + 85 - e2e::Now()));
  ASSERT_NE(0, killed);
  EXPECT_GT(killed - stepped, 61.0);
  EXPECT_EQ(1u, runs[0].program->Pids().size());
}

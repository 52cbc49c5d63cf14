// The heartbeat file's first line: "die" and "restart", as the real watchdog
// obeys them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/support/test_support.h"

using e2e::Seconds;
using e2e::Watchdog;
using e2e::Watched;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
using namespace std::string_literals;

TEST(Commands, DieOnTheFirstLineEndsTheWatchdogAndLeavesTheProgram) {
  struct Case {
    const char* what;
    std::string firstLines;
    bool ends;
  };
  const Case kCases[] = {
      {"die", "die", true},
      {"die LF", "die\n", true},
      {"die CR LF", "die\r\n", true},
      {"die and more lines", "die\nrestart\n", true},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "die\n",
       true},
      {"UTF-16 with a byte-order mark",
       "\xFF\xFE"
       "d\0i\0e\0\n\0"s,
       true},
      {"capital", "Die\n", false},
      {"blank before", " die\n", false},
      {"blank after", "die \n", false},
      {"on the second line", "hello\ndie\n", false},
      {"after an empty line", "\ndie", false},
  };
  TempDir dir;
  Watched program(dir.path(), {.heartbeat = "-"});
  const pid_t instance = program.StartDirectly();

  std::vector<std::unique_ptr<Watchdog>> watchdogs;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const std::string heartbeat = dir / ("hb" + std::to_string(i));
    WriteFile(heartbeat, kCases[i].firstLines);
    watchdogs.push_back(std::make_unique<Watchdog>(
        dir.path(), std::vector<std::string>{program.launcher, heartbeat, program.name}));
  }
  const double started = e2e::Now();
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.what);
    if (c.ends) {
      EXPECT_EQ(0, watchdogs[i]->WaitExit(Seconds(10)));
      EXPECT_EQ("", watchdogs[i]->OutputBesideTheRuntimeDirectory());
    }
  }
  // The others have had more than two cycles to end by mistake.
  std::this_thread::sleep_for(Seconds(std::max(0.0, started + 2.5 - e2e::Now())));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.what);
    if (!c.ends) {
      EXPECT_FALSE(watchdogs[i]->WaitExit(Seconds(0)));
    }
    EXPECT_EQ(c.firstLines, ReadFile(dir / ("hb" + std::to_string(i))));
  }
  EXPECT_TRUE(e2e::Alive(instance, program.name));
  EXPECT_EQ(1u, program.Pids().size());
}

// The usual atomic write: "die" written into a new file that is renamed over
// the heartbeat, which the watchdog holds from its cycles before.
TEST(Commands, DieRenamedOverTheHeldFileEndsTheWatchdog) {
  TempDir dir;
  Watched program(dir.path(), {.heartbeat = "-"});
  const pid_t instance = program.StartDirectly();
  const std::string heartbeat = dir / "hb";
  WriteFile(heartbeat, "alive\n");
  struct stat file;
  ASSERT_EQ(0, stat(heartbeat.c_str(), &file));
  Watchdog watchdog(dir.path(), {program.launcher, heartbeat, program.name});
  const std::string fds = "/proc/" + std::to_string(watchdog.pid()) + "/fd/";
  ASSERT_TRUE(e2e::WaitFor(e2e::kStartupLimit, [&] {
    for (const std::string& fd : e2e::Descriptors(watchdog.pid())) {
      struct stat held;
      if (stat((fds + fd).c_str(), &held) == 0 && held.st_dev == file.st_dev &&
          held.st_ino == file.st_ino) {
        return true;
      }
    }
    return false;
  })) << "the watchdog never held the file";

  WriteFile(dir / "next", "die\n");
  ASSERT_EQ(0, rename((dir / "next").c_str(), heartbeat.c_str()));
  EXPECT_EQ(0, watchdog.WaitExit(Seconds(10)).value_or(-1)) << "\"die\" was not read";
  EXPECT_TRUE(e2e::Alive(instance, program.name));
}

TEST(Commands, RestartWithTheProgramAbsentStartsItAtOnceAndEmptiesTheFile) {
  TempDir dir;
  Watched program(dir.path());
  WriteFile(program.heartbeat, "restart\nsecond line\n");
  Watchdog watchdog(dir.path(), {program.launcher, program.heartbeat, program.name});
  const double start = e2e::StartOf(watchdog.pid());

  ASSERT_TRUE(e2e::WaitFor(e2e::kStartupLimit, [&] { return !program.Starts().empty(); }));
  // From the watchdog's fork to the launcher's: its own start-up, and the
  // first cycle, stretched by its work and what the machine kept it waiting.
  EXPECT_LT(program.Starts()[0] - start, 3.0 + e2e::RunnableTime(watchdog.pid()));
  EXPECT_EQ("", ReadFile(program.heartbeat));
  // The new instance is found: no second start, also once the absence limit
  // (about 20 s) has passed.
  EXPECT_FALSE(e2e::WaitFor(Seconds(25), [&] { return program.Starts().size() > 1; }));
}

TEST(Commands, RestartWaitsForTheProgramToExitByItself) {
  TempDir dir;
  Watched program(dir.path());
  const pid_t old = program.StartDirectly();
  Watchdog watchdog(dir.path(), {program.launcher, program.heartbeat, program.name});
  ASSERT_TRUE(watchdog.WaitUntilLocked());
  WriteFile(program.heartbeat, "restart\n");

  // Still waiting while the program takes its time.
  EXPECT_FALSE(e2e::WaitFor(Seconds(6), [&] { return !program.Starts().empty(); }));
  const double exited = e2e::Now();
  program.Exit(old);
  int status = 0;
  ASSERT_EQ(old, waitpid(old, &status, 0));
  EXPECT_TRUE(WIFEXITED(status)) << "the program was killed, not left to exit: " << status;

  ASSERT_TRUE(e2e::WaitFor(Seconds(15), [&] { return !program.Starts().empty(); }));
  EXPECT_LT(program.Starts()[0] - exited, 7.0);
  EXPECT_EQ("", ReadFile(program.heartbeat));
}

TEST(Commands, DieWrittenDuringTheWaitAfterARestartRequestIsHonoured) {
  TempDir dir;
  Watched program(dir.path());
  const pid_t instance = program.StartDirectly();
  Watchdog watchdog(dir.path(), {program.launcher, program.heartbeat, program.name});
  ASSERT_TRUE(watchdog.WaitUntilLocked());
  WriteFile(program.heartbeat, "restart\n");
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the wait has begun
  WriteFile(program.heartbeat, "die\n");

  EXPECT_EQ(0, watchdog.WaitExit(Seconds(10)));
  EXPECT_EQ("die\n", ReadFile(program.heartbeat));
  EXPECT_TRUE(e2e::Alive(instance, program.name));
  EXPECT_TRUE(program.Starts().empty());
}

namespace {

// A restart command that starts nothing and notes each of its starts where
// the watchdog made it: its process's start time (the fork), from its stat
// line, so that the shell's own start-up does not count.
std::string StampingCommand(const TempDir& dir, const std::string& name) {
  const std::string path = dir / name;
  WriteFile(path,
            "#!/bin/sh\nsed 's/.*) //' /proc/$$/stat | cut -d' ' -f20 >> '" + path + ".starts'\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// The starts, on the wall clock.
std::vector<double> StartsOf(const std::string& command) {
  std::vector<double> starts;
  std::istringstream in(ReadFile(command + ".starts"));
  for (double ticks; in >> ticks;) starts.push_back(e2e::WallOfBootTicks(ticks));
  return starts;
}

}  // namespace

// The heartbeat is a link, which the watchdog never empties through, to a
// file holding "restart": the line stays. Acted on once, it counts again only
// after a cycle has seen the first line without it. The links are relative,
// as a user's link must be for a watchdog to follow it.
TEST(Commands, RestartLineThatCannotBeEmptiedIsActedOnOnce) {
  TempDir dir;
  WriteFile(dir / "restart-file", "restart\n");
  ASSERT_EQ(0, symlink("restart-file", (dir / "link").c_str()));

  // A program that is then found and renews the link's target by touch every
  // 500 ms: started once and left running, not asked again at each touch (it
  // would be killed some 51 s after its start).
  Watched program(dir.path(), {.heartbeat = dir / "link", .launch = Watched::Launch::Exec});
  Watchdog found(dir.path(), {program.launcher, dir / "link", program.name});
  // A program that never appears: started again about every 20 s, as any
  // absent program. The heartbeat here is a dangling link: no restart creates
  // its target.
  const std::string nothing = StampingCommand(dir, "starts-nothing");
  ASSERT_EQ(0, symlink("never-made", (dir / "dangling").c_str()));
  WriteFile(dir / "restart-file-2", "restart\n");
  ASSERT_EQ(0, symlink("restart-file-2", (dir / "link-2").c_str()));
  Watchdog absent(dir.path(), {nothing, dir / "link-2", "wdt-absent"});
  const std::string nothingDangling = StampingCommand(dir, "starts-nothing-2");
  Watchdog dangling(dir.path(), {nothingDangling, dir / "dangling", "wdt-absent2"});
  // "restart" written anew all the time: never two starts within a cycle.
  const std::string often = StampingCommand(dir, "starts-often");
  std::atomic<bool> writing = true;
  std::thread writer([&] {
    while (writing) {
      WriteFile(dir / "rewritten", "restart\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  Watchdog rewritten(dir.path(), {often, dir / "rewritten", "wdt-absent3"});
  const double start = e2e::Now();
  // Three starts at least, however late a loaded machine lets them come.
  const bool threeStarts = e2e::WaitFor(Seconds(30), [&] { return StartsOf(often).size() >= 3; });
  writing = false;
  writer.join();

  const std::vector<double> oftenStarts = StartsOf(often);
  ASSERT_TRUE(threeStarts) << oftenStarts.size() << " starts";
  // The absent program's watchdog's work, and what the machine kept it
  // waiting, by its first start: the slack of "at once".
  ASSERT_TRUE(e2e::WaitFor(e2e::kStartupLimit, [&] { return !StartsOf(nothing).empty(); }));
  const double absentStretch = e2e::RunnableTime(absent.pid());
  for (size_t i = 1; i < oftenStarts.size(); ++i) {
    EXPECT_GT(oftenStarts[i] - oftenStarts[i - 1], 0.95) << i;
  }

  ASSERT_TRUE(e2e::WaitFor(e2e::kStartupLimit, [&] { return !program.Pids().empty(); }));
  const pid_t first = program.Pids()[0];
  std::this_thread::sleep_for(Seconds(std::max(0.0, start + 57 - e2e::Now())));
  EXPECT_EQ(1u, program.Starts().size());
  EXPECT_TRUE(e2e::Alive(first, program.name));
  EXPECT_EQ("restart\n", ReadFile(dir / "restart-file"));

  // Counted over the 57 s from the watchdog's own start (the test may wake
  // late): at once, and about every 20 s.
  const double absentStart = e2e::StartOf(absent.pid());
  std::vector<double> absentStarts = StartsOf(nothing);
  absentStarts.erase(std::remove_if(absentStarts.begin(), absentStarts.end(),
                                    [&](double at) { return at > absentStart + 57; }),
                     absentStarts.end());
  ASSERT_GE(absentStarts.size(), 2u);
  EXPECT_LE(absentStarts.size(), 3u);
  EXPECT_LT(absentStarts[0] - absentStart, 3.0 + absentStretch);
  // Each 20 s is judged at a cycle, and cycles come late by the watchdog's
  // own work and by what a loaded machine keeps it waiting: by no more, over
  // the whole run, than all of that.
  const double stretch = e2e::RunnableTime(absent.pid());
  for (size_t i = 1; i < absentStarts.size(); ++i) {
    EXPECT_GT(absentStarts[i] - absentStarts[i - 1], 15.0) << i;
    EXPECT_LT(absentStarts[i] - absentStarts[i - 1], 25.0 + stretch) << i;
  }
  ASSERT_FALSE(StartsOf(nothingDangling).empty());
  EXPECT_FALSE(testing_support::Exists(dir / "never-made"));
  for (Watchdog* watchdog : {&found, &absent, &dangling, &rewritten}) {
    EXPECT_FALSE(watchdog->WaitExit(Seconds(0)));
  }
}

// The program ignores "restart", and its launcher takes 10 s before the new
// instance bears its name. The new instance gets its allowances from the
// start of the command, so it is neither started twice nor killed.
TEST(Commands, IgnoredRestartKillsAfterFiftySecondsAndKeepsASlowNewInstance) {
  TempDir dir;
  Watched program(dir.path(), {.launch = Watched::Launch::Exec, .launcherDelay = 10});
  const pid_t old = program.StartDirectly();
  Watchdog watchdog(dir.path(), {program.launcher, program.heartbeat, program.name});
  ASSERT_TRUE(watchdog.WaitUntilLocked());
  const double requested = e2e::Now();
  WriteFile(program.heartbeat, "restart\n");

  const double killed = e2e::EndOf(old, Seconds(70));
  ASSERT_NE(0, killed);
  // Ten pauses of 5 s after the cycle that saw the line, within a second of
  // its writing: an eleventh pause would make it at least 55 s.
  EXPECT_GT(killed - requested, 49.5);
  EXPECT_LT(killed - requested, 54.0);
  ASSERT_TRUE(e2e::WaitFor(Seconds(15), [&] { return !program.Starts().empty(); }));
  EXPECT_GT(program.Starts()[0] - killed, 4.9);
  EXPECT_LT(program.Starts()[0] - killed, 8.0);

  ASSERT_TRUE(e2e::WaitFor(Seconds(15), [&] { return program.Running().size() == 1; }));
  const pid_t slow = program.Running()[0];
  std::this_thread::sleep_for(std::chrono::seconds(20));
  EXPECT_EQ(1u, program.Starts().size());
  EXPECT_TRUE(e2e::Alive(slow, program.name));
}

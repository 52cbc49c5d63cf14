// The heartbeat file's first line: "die" and "restart", as the real watchdog
// obeys them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <memory>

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
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.what);
    Watchdog& watchdog = *watchdogs[i];
    if (c.ends) {
      EXPECT_EQ(0, watchdog.WaitExit(Seconds(10)));
      EXPECT_EQ("", watchdog.Output());
    } else {
      EXPECT_FALSE(watchdog.WaitExit(Seconds(i == 0 ? 3 : 0.2)));
    }
    EXPECT_EQ(c.firstLines, ReadFile(dir / ("hb" + std::to_string(i))));
  }
  EXPECT_TRUE(e2e::Alive(instance, program.name));
  EXPECT_EQ(1u, program.Pids().size());
}

TEST(Commands, RestartWithTheProgramAbsentStartsItAtOnceAndEmptiesTheFile) {
  TempDir dir;
  Watched program(dir.path());
  WriteFile(program.heartbeat, "restart\nsecond line\n");
  const double start = e2e::Now();
  Watchdog watchdog(dir.path(), {program.launcher, program.heartbeat, program.name});

  ASSERT_TRUE(e2e::WaitFor(Seconds(10), [&] { return !program.Starts().empty(); }));
  EXPECT_LT(program.Starts()[0] - start, 3.0);
  EXPECT_EQ("", ReadFile(program.heartbeat));
  // The new instance is found: no second start.
  EXPECT_FALSE(e2e::WaitFor(Seconds(3), [&] { return program.Starts().size() > 1; }));
}

TEST(Commands, RestartWaitsForTheProgramToExitByItself) {
  TempDir dir;
  Watched program(dir.path());
  const pid_t old = program.StartDirectly();
  Watchdog watchdog(dir.path(), {program.launcher, program.heartbeat, program.name});
  ASSERT_TRUE(
      e2e::WaitFor(Seconds(5), [&] { return testing_support::Exists(watchdog.LockPath()); }));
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

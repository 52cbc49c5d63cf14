// What the watchdog starts, and how: the restart command as one program, the
// state the started program gets, the pause after a termination.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/support/test_support.h"

using e2e::Seconds;
using e2e::Watchdog;
using e2e::Watched;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

bool SigtermIgnored(pid_t pid) {
  const unsigned long long ignored = std::stoull(e2e::StatusField(pid, "SigIgn"), nullptr, 16);
  return (ignored >> (SIGTERM - 1)) & 1;
}

std::vector<std::string> Descriptors(pid_t pid) {
  std::vector<std::string> fds;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.push_back(entry.path().filename().string());
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

}  // namespace

TEST(Restart, CommandWhosePathHoldsASpaceIsStartedAsOneProgram) {
  TempDir dir;
  Watched program(dir.path(), {.launcherDir = dir / "launchers with space"});
  WriteFile(program.heartbeat, "restart\n");
  Watchdog watchdog(dir.path(), {program.launcher, program.heartbeat, program.name});
  EXPECT_TRUE(e2e::WaitFor(Seconds(10), [&] { return program.Running().size() == 1; }));
}

TEST(Restart, StartedProgramHasSigtermAtDefaultAndNoDescriptorOfTheWatchdog) {
  TempDir dir;
  Watched program(dir.path(), {.launch = Watched::Launch::Exec});
  WriteFile(program.heartbeat, "restart\n");
  Watchdog watchdog(dir.path(), {program.launcher, program.heartbeat, program.name});
  ASSERT_TRUE(e2e::WaitFor(Seconds(10), [&] { return program.Running().size() == 1; }));
  const pid_t started = program.Running()[0];

  EXPECT_TRUE(SigtermIgnored(watchdog.pid()));
  EXPECT_FALSE(SigtermIgnored(started));
  EXPECT_EQ("0000000000000000", e2e::StatusField(started, "SigBlk"));
  const std::vector<std::string> standard = {"0", "1", "2"};
  EXPECT_EQ(standard, Descriptors(started));
  // The watchdog holds more (the lock among them), which the program must not.
  EXPECT_GT(Descriptors(watchdog.pid()).size(), standard.size());
}

// The framework's SIGCHLD handler cuts a plain sleep short whenever a child
// ends. Here the heartbeat can neither be read nor renewed and is old, so
// restarts follow every five cycles, and each launcher lives on into the
// pause after the next termination.
TEST(Restart, ChildEndingDuringThePauseAfterATerminationDoesNotShortenIt) {
  struct stat proc;
  ASSERT_EQ(0, stat("/proc", &proc));
  const double oldEnough = std::max(proc.st_mtime, proc.st_ctime) + 61.0;
  if (e2e::Now() < oldEnough) {
    std::this_thread::sleep_for(Seconds(oldEnough - e2e::Now()));
  }
  TempDir dir;
  Watched program(dir.path(), {.heartbeat = "-", .launcherLingers = 6});
  Watchdog watchdog(dir.path(), {program.launcher, "/proc", program.name});

  ASSERT_TRUE(e2e::WaitFor(Seconds(30), [&] { return program.Pids().size() == 1; }));
  const pid_t first = program.Pids()[0];
  double killed = 0;
  ASSERT_TRUE(e2e::WaitFor(Seconds(30), [&] {
    killed = e2e::Now();
    return !e2e::Alive(first, program.name);
  }));
  ASSERT_TRUE(e2e::WaitFor(Seconds(30), [&] { return program.Starts().size() == 2; }));
  ASSERT_FALSE(program.LauncherEnds().empty());
  const double launcherEnded = program.LauncherEnds()[0];
  const double restarted = program.Starts()[1];

  ASSERT_GT(launcherEnded, killed) << "the launcher did not end during the pause";
  ASSERT_LT(launcherEnded, restarted) << "the launcher did not end during the pause";
  EXPECT_GT(restarted - killed, 4.8);
}

TEST(Restart, NonAsciiCommandPathAndNameWorkUnderAUtf8Locale) {
  TempDir dir;
  const std::string place = dir / "d\xC3\xA9";
  std::filesystem::create_directories(place);
  Watched program(place, {.nameStem = "wdt-\xC3\xA9"});
  WriteFile(program.heartbeat, "restart\n");
  Watchdog watchdog(dir.path(), {program.launcher, program.heartbeat, program.name},
                    {"LANG=C.UTF-8", "LC_ALL", "LC_CTYPE"});

  ASSERT_TRUE(e2e::WaitFor(Seconds(10), [&] { return program.Running().size() == 1; }));
  EXPECT_EQ("", ReadFile(program.heartbeat));
  // Found under its name, so not started again when the absence limit passes.
  EXPECT_FALSE(e2e::WaitFor(Seconds(22), [&] { return program.Starts().size() > 1; }));
  WriteFile(program.heartbeat, "die\n");
  EXPECT_EQ(0, watchdog.WaitExit(Seconds(10)));
}

// The watchdog started with a low descriptor limit: it takes what it needs
// where the hard limit allows, hands the program the limit it was given, and
// ends rather than supervise half-blind where the hard limit is too low.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/support/test_support.h"

using e2e::Seconds;
using e2e::Watchdog;
using e2e::Watched;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// Runs in the watchdog's starter, between fork and exec. The dynamic loader
// opens the framework's library before any code of the watchdog runs, so at
// a limit of 4 it needs descriptor 3 free: the starter leaves nothing else
// open (a test runner's own descriptors would otherwise be inherited).
e2e::InChild LimitDescriptors(rlim_t soft, rlim_t hard) {
  return [soft, hard] {
    if (close_range(3, ~0U, 0) != 0) _exit(125);
    const rlimit limit = {soft, hard};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
  };
}

// True when descriptor fd of pid is /dev/null itself.
bool OnDevNull(pid_t pid, int fd) {
  struct stat null, open;
  return stat("/dev/null", &null) == 0 &&
         stat(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), &open) == 0 &&
         open.st_dev == null.st_dev && open.st_ino == null.st_ino;
}

// The soft "Max open files" of pid; "" when it cannot be read.
std::string SoftDescriptorLimitOf(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(sizeof "Max open files" - 1));
    std::string soft;
    fields >> soft;
    return soft;
  }
  return "";
}

}  // namespace

TEST(DescriptorLimits, ALowSoftLimitIsRaisedAndTheProgramGetsTheOneGiven) {
  // The watchdog takes 32 for itself and 4096 for the names it holds while
  // the program is missing, as far as the hard limit allows.
  constexpr rlim_t kWanted = 32 + 4096;
  // A hard limit can be raised by root alone; the row of 1024 keeps the one
  // given to the test, commonly above kWanted, to show where the raise stops.
  rlimit given{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &given));
  const rlimit kLimits[] = {{4, 4096}, {5, 4096}, {6, 4096}, {7, 4096}, {1024, given.rlim_max},
                            {12, 4096}};
  struct Row {
    rlim_t soft;
    rlim_t hard;
    TempDir dir;
    std::unique_ptr<Watched> program;
    pid_t first = 0;
    std::unique_ptr<Watchdog> watchdog;
  };
  std::vector<std::unique_ptr<Row>> rows;
  for (const rlimit& limit : kLimits) {
    auto row = std::make_unique<Row>();
    row->soft = limit.rlim_cur;
    row->hard = limit.rlim_max;
    row->program = std::make_unique<Watched>(row->dir.path());
    row->first = row->program->StartDirectly();
    row->watchdog = std::make_unique<Watchdog>(
        row->dir.path(),
        std::vector<std::string>{row->program->launcher, row->program->heartbeat,
                                 row->program->name},
        std::vector<std::string>{}, LimitDescriptors(row->soft, row->hard));
    rows.push_back(std::move(row));
  }
  for (const auto& row : rows) {
    SCOPED_TRACE("soft limit " + std::to_string(row->soft));
    ASSERT_TRUE(e2e::WaitFor(e2e::kStartupLimit,
                             [&] { return testing_support::Exists(row->watchdog->LockPath()); }))
        << "ended with " << row->watchdog->WaitExit(Seconds(0)).value_or(-1) << ": "
        << row->watchdog->Output();
    EXPECT_EQ(std::to_string(std::min(row->hard, kWanted)),
              SoftDescriptorLimitOf(row->watchdog->pid()));
  }

  // Unseen, a running program would be restarted after about 20 s.
  std::this_thread::sleep_for(Seconds(25));
  for (const auto& row : rows) {
    SCOPED_TRACE("soft limit " + std::to_string(row->soft));
    EXPECT_TRUE(row->program->Starts().empty()) << "restarted while it ran";
    EXPECT_EQ(std::vector<pid_t>{row->first}, row->program->Running());
  }

  // The shell that runs the launcher needs descriptors up to 10 for itself,
  // so only there can the restarted program show what it was given.
  Row& restarted = *rows.back();
  kill(restarted.first, SIGKILL);
  ASSERT_TRUE(e2e::WaitFor(Seconds(35), [&] {
    const std::vector<pid_t> running = restarted.program->Running();
    return running.size() == 1 && running[0] != restarted.first;
  })) << restarted.watchdog->Output();
  EXPECT_EQ(std::to_string(restarted.soft), SoftDescriptorLimitOf(restarted.program->Running()[0]));

  for (const auto& row : rows) WriteFile(row->program->heartbeat, "die\n");
  for (const auto& row : rows) {
    SCOPED_TRACE("soft limit " + std::to_string(row->soft));
    // Read at the next cycle; a loaded machine may hold that back a while.
    EXPECT_EQ(0, row->watchdog->WaitExit(e2e::kStartupLimit).value_or(-1))
        << "\"die\" was not read";
    EXPECT_EQ(1u, row->program->Running().size());
    EXPECT_EQ("", row->watchdog->OutputBesideTheRuntimeDirectory());
  }
}

TEST(DescriptorLimits, AHardLimitTooLowToRaiseEndsWithTheFatalMessage) {
  for (const rlim_t limit : {rlim_t{4}, rlim_t{7}, rlim_t{20}}) {
    SCOPED_TRACE("hard limit " + std::to_string(limit));
    TempDir dir;
    Watched program(dir.path());
    Watchdog watchdog(dir.path(), {program.launcher, program.heartbeat, program.name},
                      e2e::WithoutLeakCheck(), LimitDescriptors(limit, limit));
    EXPECT_EQ(1, watchdog.WaitExit(Seconds(10)).value_or(-1));
    // The framework may have said first what it could not open.
    EXPECT_NE(std::string::npos,
              watchdog.Output().find("[Watchdog]: Fatal error: Could not open /proc!\n"))
        << watchdog.Output();
    EXPECT_TRUE(program.Starts().empty());
  }
}

namespace {

// Starts a watchdog with standard input, output and error closed at the soft
// limit given: the three must be /dev/null, so that no lock file or other
// descriptor of the watchdog's stands on one of them, nor on those of the
// program it starts, which is started where the limit leaves a shell enough.
void ExpectClosedStreamsOnDevNull(rlim_t soft) {
  SCOPED_TRACE("soft limit " + std::to_string(soft));
  const bool starts = soft > 10;
  TempDir dir;
  Watched program(dir.path());
  if (starts) WriteFile(program.heartbeat, "restart\n");  // started at once
  Watchdog watchdog(dir.path(), {program.launcher, program.heartbeat, program.name}, {}, [soft] {
    const rlimit limit = {soft, 4096};
    if (close_range(0, ~0U, 0) != 0 || setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
  });
  ASSERT_TRUE(watchdog.WaitUntilLocked())
      << "ended with " << watchdog.WaitExit(Seconds(0)).value_or(-1);
  for (int fd = 0; fd <= 2; ++fd) {
    EXPECT_TRUE(OnDevNull(watchdog.pid(), fd)) << "the watchdog's descriptor " << fd;
  }
  if (starts) {
    ASSERT_TRUE(e2e::WaitFor(e2e::kStartupLimit, [&] { return program.Running().size() == 1; }));
    for (int fd = 0; fd <= 2; ++fd) {
      EXPECT_TRUE(OnDevNull(program.Running()[0], fd)) << "the program's descriptor " << fd;
    }
  }
  WriteFile(program.heartbeat, "die\n");
  EXPECT_EQ(0, watchdog.WaitExit(Seconds(10)).value_or(-1));
}

}  // namespace

TEST(DescriptorLimits, ClosedStandardStreamsAreDevNullForTheWatchdogAndItsProgram) {
  ExpectClosedStreamsOnDevNull(1024);
}

// At a soft limit of 1 to 3 the loader takes one of the closed slots for a
// moment, and the watchdog raises its limit before it fills them.
TEST(DescriptorLimits, ClosedStandardStreamsAreDevNullAtASoftLimitOfOneToThree) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's runtime keeps files open in the free slots below such a "
                  "limit before any of the watchdog's code runs";
#endif
  for (const rlim_t soft : {rlim_t{1}, rlim_t{2}, rlim_t{3}}) ExpectClosedStreamsOnDevNull(soft);
}

// Where /dev/null cannot be opened, a closed stream would be left for the
// next open to take: the watchdog ends at once, with status 1 and a line.
TEST(DescriptorLimits, AClosedStreamWithoutDevNullEndsWithStatusOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to hide /dev in a mount namespace";
  constexpr int kNoNamespace = 126;
  TempDir dir;
  Watched program(dir.path());
  Watchdog watchdog(dir.path(), {program.launcher, program.heartbeat, program.name}, {}, [] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0) {
      _exit(kNoNamespace);
    }
    close(0);
  });
  const int status = watchdog.WaitExit(Seconds(10)).value_or(-1);
  if (status == kNoNamespace) GTEST_SKIP() << "no mount namespace of its own here";
  EXPECT_EQ(1, status);
  EXPECT_EQ("[Watchdog]: Fatal error: Could not open /dev/null!\n", watchdog.Output());
  EXPECT_TRUE(program.Starts().empty());
}

// What the documentation tells a starter: at a soft limit of 3 or less with
// the standard streams open, the dynamic loader has no descriptor for the
// framework's library, and the start ends with its status 127 before any of
// the watchdog's code runs. (Should the watchdog ever need no library, this
// fails, and the documentation changes with it.)
TEST(DescriptorLimits, BelowFourWithTheStreamsOpenTheLoaderEndsTheStart) {
  if (testing_support::UnderEmulator()) {
    GTEST_SKIP() << "the user-mode emulator opens the program itself, with descriptors of its own";
  }
  for (const rlim_t soft : {rlim_t{0}, rlim_t{1}, rlim_t{2}, rlim_t{3}}) {
    SCOPED_TRACE("soft limit " + std::to_string(soft));
    TempDir dir;
    Watched program(dir.path());
    Watchdog watchdog(dir.path(), {program.launcher, program.heartbeat, program.name}, {},
                      LimitDescriptors(soft, 4096));
    EXPECT_EQ(127, watchdog.WaitExit(Seconds(10)).value_or(-1));
    EXPECT_NE(std::string::npos, watchdog.Output().find("error while loading shared libraries"))
        << watchdog.Output();
    EXPECT_TRUE(program.Starts().empty());
  }
}

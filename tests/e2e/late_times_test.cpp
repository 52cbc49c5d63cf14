// Times after 2038 (the end of a 32-bit time_t): a heartbeat file whose
// times all lie after it, a held lock file with a late access time, and a
// wall clock after it. Each breaks a watchdog built with a 32-bit time_t
// (stat fails with EOVERFLOW, the clock reads -1), as on 32-bit ARM by
// default; each must change nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/test_support.h"

using e2e::Seconds;
using e2e::Watchdog;
using e2e::Watched;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

constexpr int64_t kLast32BitSecond = INT32_MAX;  // 2038-01-19 03:14:07 UTC
// Fifteen years of 365 days: from today, well past 2038.
constexpr int64_t kClockShift = 15 * 365 * 86400LL;

// The file's access, modification and change times, from statx, whose
// times have 64 bits whatever this program was built with.
struct Times {
  int64_t accessed = 0;
  int64_t modified = 0;
  int64_t changed = 0;
};
Times TimesOf(const std::string& path) {
  struct statx status {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_ATIME | STATX_MTIME | STATX_CTIME, &status) != 0) {
    return {};
  }
  return {status.stx_atime.tv_sec, status.stx_mtime.tv_sec, status.stx_ctime.tv_sec};
}

// A file system whose file "heartbeat" has all three times in 2040; nothing
// but a file system's own tools can set a change time. It is the one that
// WDOG_LATE_TIMES_DIR names (scripts/test-arm mounts one where its tests
// may mount none), or one that this test mounts, as root, in a mount
// namespace of its own. path() is "" when there is none, and why() says why.
class LateTimesFileSystem {
 public:
  LateTimesFileSystem() {
    if (const char* given = std::getenv("WDOG_LATE_TIMES_DIR")) {
      m_path = given;
      return;
    }
    if (unshare(CLONE_NEWNS) != 0) {
      m_why = std::string(
                  "mounting one takes a mount namespace of its own, which takes root "
                  "(unshare: ") +
              strerror(errno) + "; or set WDOG_LATE_TIMES_DIR)";
      return;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      m_why = std::string(
                  "\"/\" is no mount point here (a chroot?), so a mount would show "
                  "outside this test (") +
              strerror(errno) + "; or set WDOG_LATE_TIMES_DIR)";
      return;
    }
    const std::string mountpoint = m_dir / "late";
    const std::string log = m_dir / "late.log";
    const std::string command = "sh '" LATE_TIMES_FS "' '" + mountpoint + "' >'" + log + "' 2>&1";
    if (std::system(command.c_str()) == 0) {
      m_path = m_mounted = mountpoint;
    } else {
      m_why =
          "the file system could not be made and loop-mounted: " + testing_support::ReadFile(log);
    }
  }
  ~LateTimesFileSystem() {
    if (!m_mounted.empty()) umount2(m_mounted.c_str(), MNT_DETACH);
  }
  const std::string& path() const { return m_path; }
  const std::string& why() const { return m_why; }

 private:
  TempDir m_dir;
  std::string m_path;
  std::string m_why;
  std::string m_mounted;
};

// What the watchdog's environment gets to run on a wall clock kClockShift
// ahead: the preloaded shim (tests/support/late_clock.cpp). Under the
// emulator it must reach the emulated program, not the emulator.
std::vector<std::string> LateClock() {
  const std::string preload = std::string("LD_PRELOAD=") + LATE_CLOCK_LIBRARY;
  return {testing_support::UnderEmulator() ? "QEMU_SET_ENV=" + preload : preload,
          "LATE_CLOCK_SHIFT=" + std::to_string(kClockShift)};
}

}  // namespace

// The program renews the file by writing it, which leaves the late access
// time in place: the file is still read, and its renewals still count.
TEST(LateTimes, HeartbeatWhoseTimesAllLieAfter2038IsRenewedAndReadAsAnyOther) {
  const LateTimesFileSystem late;
  if (late.path().empty()) {
    GTEST_SKIP() << "no file system with late times: " << late.why();
  }
  const std::string heartbeat = late.path() + "/heartbeat";
  const Times before = TimesOf(heartbeat);
  ASSERT_GT(before.accessed, kLast32BitSecond);
  ASSERT_GT(before.modified, kLast32BitSecond);
  ASSERT_GT(before.changed, kLast32BitSecond);

  TempDir dir;
  Watched program(dir.path(), {.heartbeat = "-"});  // the test renews the file
  const pid_t instance = program.StartDirectly();
  Watchdog watchdog(dir.path(), {program.launcher, heartbeat, program.name});
  ASSERT_TRUE(watchdog.WaitUntilLocked());
  // Longer than a file that could not be read may go without a restart.
  const double start = e2e::Now();
  while (e2e::Now() - start < 80 && program.Starts().empty()) {
    WriteFile(heartbeat, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(program.Starts().empty())
      << "restarted after " << program.Starts()[0] - start << " s";
  EXPECT_TRUE(e2e::Alive(instance, program.name));
  ASSERT_GT(TimesOf(heartbeat).accessed, kLast32BitSecond) << "the test renewed it otherwise";

  WriteFile(heartbeat, "die\n");
  EXPECT_EQ(0, watchdog.WaitExit(Seconds(15)));
  EXPECT_EQ("", watchdog.Output());
}

TEST(LateTimes, HeldLockFileWithALateAccessTimeStillEndsASecondStartWithStatus0) {
  TempDir dir;
  Watchdog first(dir.path(), {"/bin/false", dir / "hb", testing_support::UniqueName()});
  ASSERT_TRUE(first.WaitUntilLocked());
  // By the system's touch: this program may be built with any time_t.
  ASSERT_EQ(0, std::system(("touch -a -d 2040-01-01 '" + first.LockPath() + "'").c_str()));
  ASSERT_GT(TimesOf(first.LockPath()).accessed, kLast32BitSecond);

  Watchdog second(first, {"/bin/true", dir / "other", testing_support::UniqueName()});
  EXPECT_EQ(0, second.WaitExit(e2e::kStartupLimit));
  EXPECT_EQ("", second.Output());
  EXPECT_TRUE(first.Running());
}

// On a wall clock after 2038 the heartbeat, renewed just now by the real
// clock, is fifteen years old at start-up: stale at once, so the absent
// program is started after five failed cycles, not after its absence of
// 15 s and five cycles more.
TEST(LateTimes, OnAWallClockAfter2038AFileOlderThanAMinuteIsStaleAtOnce) {
  TempDir dir;
  Watched program(dir.path());
  WriteFile(program.heartbeat, "");
  const double start = e2e::Now();
  Watchdog watchdog(dir.path(), {program.launcher, program.heartbeat, program.name}, LateClock());
  ASSERT_TRUE(e2e::WaitFor(Seconds(40), [&] { return !program.Starts().empty(); }))
      << watchdog.Output();
  const double delay = program.Starts()[0] - start;
  EXPECT_GT(delay, 3.0);
  EXPECT_LT(delay, 12.0);
}

// The single-instance lock under starts that race: whatever the interleaving,
// one watchdog runs per user and executable name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/support/test_support.h"

using e2e::Process;
using e2e::Seconds;
using e2e::Watchdog;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// The pid holding a POSIX lock on the file at path, as the kernel tells it;
// 0 when nobody holds one.
pid_t LockedBy(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const bool asked = fcntl(fd, F_OFD_GETLK, &probe) == 0;
  close(fd);
  return asked && probe.l_type != F_UNLCK ? probe.l_pid : 0;
}

// The entries of /dev/shm named after the executable, other than its lock.
std::vector<std::string> BesideTheLock(const std::string& executable) {
  const std::string name = std::filesystem::path(executable).filename().string();
  const std::string lock = std::filesystem::path(Watchdog::LockPathOf(executable)).filename();
  std::vector<std::string> others;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    const std::string other = entry.path().filename().string();
    if (other != lock && other.compare(0, name.size(), name) == 0) others.push_back(other);
  }
  return others;
}

void PlantStaleLock(const std::string& lock, pid_t livePid) {
  WriteFile(lock, std::to_string(livePid) + '\0');
  chmod(lock.c_str(), 0600);
}

// A group of starts of one executable: once all but one have ended, the one
// left must hold the lock file at the path, and the others must have ended
// with status 0 and said nothing.
void ExpectOneRuns(const std::vector<Process*>& starts, const std::string& executable) {
  const std::string lock = Watchdog::LockPathOf(executable);
  const auto running = [&] {
    std::vector<Process*> left;
    for (Process* start : starts) {
      if (start->Running()) left.push_back(start);
    }
    return left;
  };
  EXPECT_TRUE(e2e::WaitFor(Seconds(20), [&] { return running().size() <= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // none ends late
  const std::vector<Process*> left = running();
  ASSERT_EQ(1u, left.size());
  EXPECT_EQ(left[0]->pid(), LockedBy(lock));
  EXPECT_EQ(std::to_string(left[0]->pid()) + '\0', ReadFile(lock));
  for (Process* start : starts) {
    if (start == left[0]) continue;
    EXPECT_EQ(0, start->WaitExit(Seconds(0)));
    EXPECT_EQ("", start->Output());
  }
  EXPECT_EQ(std::vector<std::string>{}, BesideTheLock(executable));
}

}  // namespace

// One start of each pair is slowed at one kind of call on its lock file
// (strace's fault injection, for every such call), the other starts while the
// first is inside its lock-taking: before it looks, between creating and
// locking the file (past the wait for a fresh file and within it), between
// locking and writing its pid, and so on; on a stale lock, while it removes it.
TEST(InstanceLock, TwoStartsRunOnceWhateverTheInterleaving) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  struct Case {
    const char* call;
    int delayMs;
    int secondAfterMs;
    bool stale;
  };
  const Case kCases[] = {
      {"openat", 1500, 500, false}, {"fcntl", 1500, 500, false},     {"fcntl", 600, 250, false},
      {"write", 1500, 500, false},  {"fsync", 1500, 500, false},     {"chmod", 1500, 500, false},
      {"openat", 1500, 500, true},  {"newfstatat", 1500, 500, true}, {"fcntl", 1500, 500, true},
      {"unlink", 1500, 500, true},  {"read", 1500, 500, true},
  };
  testing_support::NamedChild reused(testing_support::UniqueName());
  TempDir dir;
  const std::vector<std::string> args = {"/bin/false", dir / "hb", "wdt-none"};
  struct Pair {
    std::string executable;
    std::unique_ptr<Process> slowed;
    std::unique_ptr<Watchdog> other;
  };
  std::vector<Pair> pairs;
  for (const Case& c : kCases) {
    Pair pair;
    pair.executable = e2e::CopyWatchdog(dir.path());
    const std::string lock = Watchdog::LockPathOf(pair.executable);
    if (c.stale) PlantStaleLock(lock, reused.pid());
    // -D: the watchdog keeps the pid of the process started here.
    std::vector<std::string> argv = {
        "/usr/bin/strace",
        "-D",
        "-qq",
        "-o",
        "/dev/null",
        "-P",
        lock,
        "-e",
        std::string("trace=") + c.call,
        "-e",
        std::string("inject=") + c.call + ":delay_enter=" + std::to_string(c.delayMs * 1000),
        pair.executable};
    argv.insert(argv.end(), args.begin(), args.end());
    // LeakSanitizer cannot work under a tracer: a sanitized build's slowed
    // start is checked for everything but leaks.
    std::vector<std::string> env;
    if (const char* asan = getenv("ASAN_OPTIONS")) {
      env.push_back(std::string("ASAN_OPTIONS=") + asan + ":detect_leaks=0");
    }
    pair.slowed =
        std::make_unique<Process>(argv, dir / (testing_support::UniqueName() + ".out"), env);
    std::this_thread::sleep_for(std::chrono::milliseconds(c.secondAfterMs));
    pair.other = std::make_unique<Watchdog>(pair.executable, dir.path(), args);
    pairs.push_back(std::move(pair));
  }
  for (size_t i = 0; i < pairs.size(); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(testing::Message() << c.call << " slowed by " << c.delayMs << " ms"
                                    << (c.stale ? ", on a stale lock" : ""));
    ExpectOneRuns({pairs[i].slowed.get(), pairs[i].other.get()}, pairs[i].executable);
  }
}

// Starts in a burst, some on a stale lock whose pid now belongs to a live
// process.
TEST(InstanceLock, BurstOfSimultaneousStartsRunsOne) {
  constexpr int kRounds = 6;
  constexpr int kStartsPerRound = 5;
  testing_support::NamedChild reused(testing_support::UniqueName());
  TempDir dir;
  const std::vector<std::string> args = {"/bin/false", dir / "hb", "wdt-none"};
  std::vector<std::string> executables;
  std::vector<std::unique_ptr<Watchdog>> watchdogs;
  for (int round = 0; round < kRounds; ++round) {
    executables.push_back(e2e::CopyWatchdog(dir.path()));
    if (round % 2 == 1) PlantStaleLock(Watchdog::LockPathOf(executables.back()), reused.pid());
  }
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kStartsPerRound; ++i) {
      watchdogs.push_back(std::make_unique<Watchdog>(executables[round], dir.path(), args));
    }
  }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<Process*> starts;
    for (int i = 0; i < kStartsPerRound; ++i) {
      starts.push_back(watchdogs[round * kStartsPerRound + i].get());
    }
    ExpectOneRuns(starts, executables[round]);
  }
}

// Where no lock can be had, the watchdog runs without one: a read-only
// /dev/shm (in a mount namespace of its own), another user's file that is
// held locked (a running process of that user must not be able to keep a
// root watchdog from running).
TEST(InstanceLock, WithoutAnyLockToBeHadItRunsWithoutOne) {
  if (geteuid() != 0) GTEST_SKIP() << "mounts, and plants files of another user";
  TempDir dir;
  const std::vector<std::string> args = {"/bin/false", dir / "hb", "wdt-none"};
  Watchdog readOnly(dir.path(), args, {}, [] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/dev/shm", "tmpfs", MS_RDONLY, nullptr) != 0) {
      _exit(126);
    }
  });

  const std::string executable = e2e::CopyWatchdog(dir.path());
  const std::string lock = Watchdog::LockPathOf(executable);
  PlantStaleLock(lock, 1);
  ASSERT_EQ(0, chown(lock.c_str(), 65534, 65534));
  // A process of that user holds it locked, as a watchdog of theirs would.
  Process holder({"/bin/sleep", "60"}, dir / "holder.out", {}, [lock] {
    const int fd = open(lock.c_str(), O_RDWR);
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0 ||
        fcntl(fd, F_SETLK, &whole) != 0) {
      _exit(126);
    }
  });
  ASSERT_TRUE(e2e::WaitFor(e2e::kStartupLimit, [&] { return LockedBy(lock) == holder.pid(); }));
  Watchdog foreign(executable, dir.path(), args);

  EXPECT_FALSE(readOnly.WaitExit(Seconds(2)));
  EXPECT_FALSE(foreign.WaitExit(Seconds(0)));
  EXPECT_FALSE(testing_support::Exists(readOnly.LockPath()));
  EXPECT_EQ(std::string("1") + '\0', ReadFile(lock));
  // The framework says why, once.
  const std::string said = foreign.Output();
  EXPECT_NE(std::string::npos, said.find("incorrect owner")) << said;
  EXPECT_EQ(said.find("incorrect owner"), said.rfind("incorrect owner")) << said;
}

// The lock is named after the executable's file name as its bytes stand,
// under any locale: the framework drops a name that the locale cannot decode
// (and would then name the lock after the restart command), and writes
// others in another encoding.
TEST(InstanceLock, NamedAfterTheRawExecutableNameUnderAnyLocale) {
  struct Case {
    const char* suffix;
    const char* locale;
    const char* lockSuffix;
  };
  const Case kCases[] = {
      {"\xE9", "LC_ALL=C.UTF-8", "\xE9"},
      {"\xE9", "LC_ALL=C", "\xE9"},
      {"\xC3\xA9.v1", "LC_ALL=C.UTF-8", "\xC3\xA9"},
  };
  TempDir dir;
  std::vector<std::unique_ptr<Watchdog>> watchdogs;
  std::vector<std::string> locks;
  for (const Case& c : kCases) {
    const std::string copy = e2e::CopyWatchdog(dir.path());
    const std::string executable = copy + c.suffix;
    std::filesystem::rename(copy, executable);
    locks.push_back(Watchdog::LockPathOf(copy + c.lockSuffix));
    const std::string command = dir / testing_support::UniqueName();
    watchdogs.push_back(std::make_unique<Watchdog>(
        executable, dir.path(), std::vector<std::string>{command, dir / "hb", "wdt-none"},
        std::vector<std::string>{c.locale}));
  }
  for (size_t i = 0; i < watchdogs.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(std::string(kCases[i].suffix)) + " " + kCases[i].locale);
    EXPECT_TRUE(
        e2e::WaitFor(e2e::kStartupLimit, [&] { return LockedBy(locks[i]) == watchdogs[i]->pid(); }));
    EXPECT_FALSE(watchdogs[i]->WaitExit(Seconds(0)));
    unlink(locks[i].c_str());  // a name that the harness does not know
  }
}

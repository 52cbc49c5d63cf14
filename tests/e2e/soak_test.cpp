// Many restarts of every kind on one watchdog: its memory, descriptors and
// ended children must not pile up. The program misbehaves often; the
// watchdog's own limits are as always.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/support/test_support.h"

using e2e::Seconds;
using e2e::Watched;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

struct Figures {
  long rssKiB;
  long anonKiB;      // the heap and the stack: what a leak would grow
  long descriptors;  // besides pidfds
  long pidfds;       // the held program's, when one is held
  long zombies;      // ended children not yet collected
  std::string held;  // what the descriptors besides pidfds lead to
};

Figures Measure(pid_t watchdog) {
  Figures figures{std::stol("0" + e2e::StatusField(watchdog, "VmRSS")),
                  std::stol("0" + e2e::StatusField(watchdog, "RssAnon")),
                  0,
                  0,
                  0,
                  {}};
  const std::string fds = "/proc/" + std::to_string(watchdog) + "/fd";
  for (const auto& fd : std::filesystem::directory_iterator(fds)) {
    std::error_code gone;
    const bool pidfd = std::filesystem::read_symlink(fd.path(), gone) == "anon_inode:[pidfd]";
    ++(pidfd ? figures.pidfds : figures.descriptors);
    if (!pidfd) figures.held += " " + std::filesystem::read_symlink(fd.path(), gone).string();
  }
  DIR* proc = opendir("/proc");
  while (const dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const pid_t pid = std::atoi(entry->d_name);
    if (e2e::StatusField(pid, "PPid") == std::to_string(watchdog) &&
        testing_support::ProcessState(pid) == 'Z') {
      ++figures.zombies;
    }
  }
  closedir(proc);
  return figures;
}

// What the watchdog holds depends on the moment: the stat file of the
// program it found, opened at its first read of it the cycle after, and
// while the program is missing, where the kernel offers them, a socket of
// process events. Both measurements are taken once it holds the running
// program's stat file, so that they compare like with like.
Figures MeasureSettled(pid_t watchdog, const Watched& program) {
  const std::string fds = "/proc/" + std::to_string(watchdog) + "/fd";
  const auto settled = [&] {
    const std::vector<pid_t> running = program.Running();
    if (running.size() != 1) return false;
    const std::string stat = "/proc/" + std::to_string(running[0]) + "/stat";
    std::error_code gone;
    for (const auto& fd : std::filesystem::directory_iterator(fds, gone)) {
      if (std::filesystem::read_symlink(fd.path(), gone) == stat) return true;
    }
    return false;
  };
  EXPECT_TRUE(e2e::WaitFor(Seconds(10), settled)) << "it never held the program's stat file";
  return Measure(watchdog);
}

// Makes the watched program misbehave in turn: hung (once, when allowed: a
// hang takes over a minute), asked to restart while it runs (it then exits
// by itself), asked to restart after it vanished, and vanished.
class Misbehaviour {
 public:
  Misbehaviour(const Watched& program, bool hangOnce) : m_program(program), m_hang(hangOnce) {}

  // Brings about the next restart and waits for it; false when none came.
  bool Next() {
    const size_t before = m_program.Starts().size();
    const std::vector<pid_t> running = m_program.Running();
    if (running.empty()) return false;
    const pid_t pid = running.back();
    Seconds limit(30);
    switch (m_turn++ % 4) {
      case 0:
        if (!m_hang) return Next();
        m_hang = false;
        m_program.Hang(pid);
        limit = Seconds(90);
        break;
      case 1:
        WriteFile(m_program.heartbeat, "restart\n");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        m_program.Exit(pid);
        break;
      case 2:
        kill(pid, SIGKILL);
        WriteFile(m_program.heartbeat, "restart\n");
        break;
      case 3:
        kill(pid, SIGKILL);
        break;
    }
    return e2e::WaitFor(
        limit, [&] { return m_program.Starts().size() > before && !m_program.Running().empty(); });
  }

 private:
  const Watched& m_program;
  bool m_hang;
  unsigned m_turn = 0;
};

}  // namespace

TEST(Soak, RepeatedRestartsLeaveNoGrowth) {
  TempDir dir;
  Watched program(dir.path());
  WriteFile(program.heartbeat, "restart\n");
  e2e::Watchdog watchdog(dir.path(), {program.launcher, program.heartbeat, program.name});
  ASSERT_TRUE(e2e::WaitFor(Seconds(10), [&] { return !program.Running().empty(); }));

  // The first restarts grow what the watchdog keeps (its table, the
  // framework's state for started children); growth is judged after them.
  const double started = e2e::Now();
  Misbehaviour misbehaviour(program, true);
  Misbehaviour warmUp(program, false);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(warmUp.Next()) << i;
  const Figures first = MeasureSettled(watchdog.pid(), program);

  long mostZombies = 0;
  long mostPidfds = 0;
  int restarts = 0;
  while (e2e::Now() - started < 140) {
    ASSERT_TRUE(misbehaviour.Next()) << "no restart after misbehaviour " << restarts;
    ++restarts;
    const Figures now = Measure(watchdog.pid());
    mostZombies = std::max(mostZombies, now.zombies);
    mostPidfds = std::max(mostPidfds, now.pidfds);
  }
  const Figures last = MeasureSettled(watchdog.pid(), program);
  std::cout << "soak: " << restarts + 3 << " restarts in " << std::lround(e2e::Now() - started)
            << " s; VmRSS " << first.rssKiB << " -> " << last.rssKiB << " KiB, of it anonymous "
            << first.anonKiB << " -> " << last.anonKiB << " KiB; descriptors " << first.descriptors
            << " -> " << last.descriptors << "; ended children waiting at most " << mostZombies
            << ", at the end " << last.zombies << "\n";

  EXPECT_GE(restarts, 7);
  // Resident pages of the program and its libraries grow as new code paths
  // (the first kill, say) run; only anonymous memory would show a leak.
  // Under the user-mode emulator the anonymous memory is also the
  // emulator's own, which grows with the code it translates as paths first
  // run: 32 to 80 KiB over this test, where natively it grows by 0 to 4.
  const long mostGrowthKiB = testing_support::UnderEmulator() ? 256 : 64;
  EXPECT_LE(last.anonKiB - first.anonKiB, mostGrowthKiB);
  EXPECT_EQ(first.descriptors, last.descriptors)
      << "first:" << first.held << "\nlast: " << last.held;
  EXPECT_LE(mostPidfds, 1);
  EXPECT_LE(mostZombies, 1);
  EXPECT_LE(last.zombies, 1);
}

TEST(Soak, UnderMemcheckNoErrorAndNoLeak) {
  if (!testing_support::Exists("/usr/bin/valgrind")) GTEST_SKIP() << "valgrind is not installed";
  if (testing_support::UnderEmulator()) {
    GTEST_SKIP() << "memcheck cannot start for a program under the user-mode emulator";
  }
  TempDir dir;
  Watched program(dir.path());
  WriteFile(program.heartbeat, "restart\n");
  const std::string log = dir / "memcheck.log";
  const std::string executable = e2e::CopyWatchdog(dir.path());
  // The file of its own lock and its status record stay after a "die"; the
  // name is this test's alone.
  struct Cleanup {
    std::string ownLock;
    std::string record;
    ~Cleanup() {
      unlink(ownLock.c_str());
      unlink(record.c_str());
    }
  } cleanup{e2e::Watchdog::OwnLockPathOf(executable), e2e::Watchdog::StatusPathOf(executable)};
  e2e::Process watchdog(
      {"/usr/bin/valgrind", "--tool=memcheck", "--leak-check=full",
       "--errors-for-leak-kinds=definite,indirect", "--error-exitcode=99",
       // One argument: the option and the file that the build names.
       "--suppressions=" MEMCHECK_SUPPRESSIONS,  // NOLINT(bugprone-suspicious-missing-comma)
       "--log-file=" + log, executable, program.launcher, program.heartbeat, program.name},
      dir / "watchdog.out");
  ASSERT_TRUE(e2e::WaitFor(Seconds(60), [&] { return !program.Running().empty(); }));
  Misbehaviour misbehaviour(program, false);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(misbehaviour.Next()) << i;

  WriteFile(program.heartbeat, "die\n");
  EXPECT_EQ(0, watchdog.WaitExit(Seconds(60))) << testing_support::ReadFile(log);
  // Status 0 also says that nothing was definitely or indirectly lost.
  EXPECT_NE(std::string::npos, testing_support::ReadFile(log).find("ERROR SUMMARY: 0 errors"));
}

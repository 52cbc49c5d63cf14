// Heartbeat paths that would block or exhaust a whole-file reader, or that
// another user has set up to turn a root watchdog against other files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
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

double AgeOf(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return 0;
  return e2e::Now() - std::max(status.st_mtime, status.st_ctime);
}

long KiB(const std::string& field) { return std::stol(field); }

// A program that never touches its heartbeat, watched through the given path.
struct UntouchedRun {
  explicit UntouchedRun(const std::string& heartbeat)
      : program(control.path(), Watched::Options{.heartbeat = "-"}),
        watchdog(control.path(),
                 std::vector<std::string>{program.launcher, heartbeat, program.name}) {}
  TempDir control;
  Watched program;
  Watchdog watchdog;
};

}  // namespace

TEST(HeartbeatFiles, FifoDeviceAndHugeFileNeitherHangNorGrowTheWatchdog) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string sparse = dir / "sparse";
  const int fd = open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, 1L << 30));
  close(fd);

  struct Case {
    std::string path;
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<Watched> program;
    std::unique_ptr<Watchdog> watchdog;
    double start = 0;
    bool stale = false;
  };
  std::vector<Case> cases;
  for (const std::string& path : {fifo, std::string("/dev/zero"), sparse}) {
    Case c;
    c.path = path;
    c.dir = std::make_unique<TempDir>();
    c.program = std::make_unique<Watched>(c.dir->path(), Watched::Options{.heartbeat = "-"});
    // A heartbeat already older than the limit restarts after five cycles;
    // a fresh one, once the absent program has been missing too long.
    c.stale = AgeOf(path) > 61;
    c.watchdog = std::make_unique<Watchdog>(
        c.dir->path(), std::vector<std::string>{c.program->launcher, path, c.program->name});
    c.start = e2e::StartOf(c.watchdog->pid());
    cases.push_back(std::move(c));
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(e2e::WaitFor(Seconds(40), [&] { return !c.program->Starts().empty(); }));
    const double delay = c.program->Starts()[0] - c.start;
    EXPECT_GT(delay, c.stale ? 3.0 : 15.0);
    EXPECT_LT(delay, c.stale ? 12.0 : 30.0);
    if (testing_support::UnderEmulator()) {
      std::cout << "peak memory not checked: under the emulator it counts the emulator\n";
    } else {
      EXPECT_LT(KiB(e2e::StatusField(c.watchdog->pid(), "VmHWM")), 16 * 1024);
    }
  }
}

// The watchdog runs as root; the program's user owns a directory on the
// heartbeat's path and has made links there. At the first restart the
// watchdog empties that user's own file and nothing the links point at.
TEST(HeartbeatFiles, RootWatchdogEmptiesOnlyTheProgramsUsersOwnFile) {
  const std::string missing = testing_support::MissingRootPowers(true, true);
  if (!missing.empty()) GTEST_SKIP() << missing;
  constexpr uid_t kUser = 65534;
  TempDir dir;
  const std::string own = dir / "own";
  ASSERT_EQ(0, mkdir(own.c_str(), 0755));
  ASSERT_EQ(0, mkdir((dir / "root").c_str(), 0755));
  ASSERT_EQ(0, mkdir((dir / "root-empty").c_str(), 0755));
  WriteFile(dir / "root/hb", "precious\n");
  WriteFile(own + "/hb", "restart\n");
  WriteFile(own + "/root-file", "restart\n");
  WriteFile(own + "/other", "precious\n");
  ASSERT_EQ(0, link((own + "/other").c_str(), (own + "/hard").c_str()));
  ASSERT_EQ(0, symlink((dir / "root").c_str(), (own + "/sub").c_str()));
  ASSERT_EQ(0, symlink((dir / "root-empty").c_str(), (own + "/sub-empty").c_str()));
  ASSERT_EQ(0, testing_support::MakeDevice(dir / "device"));
  ASSERT_EQ(0, symlink((dir / "device").c_str(), (own + "/to-device").c_str()));
  for (const char* name : {"", "/hb", "/other", "/sub", "/sub-empty", "/to-device"}) {
    ASSERT_EQ(0, lchown((own + name).c_str(), kUser, kUser)) << name;
  }
  const testing_support::OpenWatch device(dir / "device");
  ASSERT_TRUE(device.watching());

  struct Case {
    const char* heartbeat;  // in own
    std::string file;       // what the restart may empty or make
    const char* after;      // its contents then; nullptr: not there
  };
  const Case kCases[] = {
      {"hb", own + "/hb", ""},
      {"sub/hb", dir / "root/hb", "precious\n"},
      {"sub-empty/hb", dir / "root-empty/hb", nullptr},
      {"root-file", own + "/root-file", "restart\n"},
      {"hard", own + "/other", "precious\n"},
      {"to-device", "", nullptr},
  };
  std::vector<std::unique_ptr<UntouchedRun>> runs;
  for (const Case& c : kCases)
    runs.push_back(std::make_unique<UntouchedRun>(own + "/" + c.heartbeat));
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.heartbeat);
    // A "restart" line restarts at once, an absent program after 20 s; the
    // file is emptied before the restart command runs.
    ASSERT_TRUE(e2e::WaitFor(Seconds(30), [&] { return !runs[i]->program.Starts().empty(); }));
    if (c.file.empty()) continue;
    if (c.after == nullptr) {
      EXPECT_FALSE(testing_support::Exists(c.file));
    } else {
      EXPECT_EQ(c.after, ReadFile(c.file));
    }
  }
  // Read once a second and at the restart, the device was never opened.
  EXPECT_EQ(0, device.Opens());
}

// The watchdog runs as root; the program's user points the heartbeat at what
// a read would take from root's own readers: a FIFO with a request waiting,
// a file of mode 0400 (as /proc/kmsg). Neither is opened, neither holds a
// command. The user's own file and FIFO, and root's link to the user's file,
// still give theirs.
TEST(HeartbeatFiles, RootWatchdogTakesNoCommandFromWhatTheProgramsUserPointsItAt) {
  const std::string missing = testing_support::MissingRootPowers(true, false);
  if (!missing.empty()) GTEST_SKIP() << missing;
  constexpr uid_t kUser = 65534;
  TempDir dir;
  const std::string own = dir / "own";
  ASSERT_EQ(0, mkdir(own.c_str(), 0755));
  ASSERT_EQ(0, mkdir((dir / "root").c_str(), 0755));
  const std::string rootFifo = dir / "root/fifo";
  const std::string rootLog = dir / "root/log";
  ASSERT_EQ(0, mkfifo(rootFifo.c_str(), 0600));
  WriteFile(rootLog, "die\n");
  ASSERT_EQ(0, chmod(rootLog.c_str(), 0400));
  ASSERT_EQ(0, symlink(rootFifo.c_str(), (own + "/to-fifo").c_str()));
  ASSERT_EQ(0, symlink(rootLog.c_str(), (own + "/to-log").c_str()));
  WriteFile(own + "/hb", "die\n");
  ASSERT_EQ(0, mkfifo((own + "/fifo").c_str(), 0600));
  ASSERT_EQ(0, symlink((own + "/hb").c_str(), (dir / "root/to-own").c_str()));
  for (const char* name : {"", "/to-fifo", "/to-log", "/hb", "/fifo"}) {
    ASSERT_EQ(0, lchown((own + name).c_str(), kUser, kUser)) << name;
  }
  // Requests wait in both FIFOs, held by their readers.
  const int rootReader = open(rootFifo.c_str(), O_RDONLY | O_NONBLOCK);
  const int ownReader = open((own + "/fifo").c_str(), O_RDONLY | O_NONBLOCK);
  for (const std::string& fifo : {rootFifo, own + "/fifo"}) {
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_EQ(4, write(writer, "die\n", 4));
    close(writer);
  }
  const testing_support::OpenWatch fifoOpens(rootFifo);
  const testing_support::OpenWatch logOpens(rootLog);
  ASSERT_TRUE(fifoOpens.watching() && logOpens.watching());

  struct Case {
    std::string heartbeat;
    bool obeyed;  // its "die" ends the watchdog
  };
  const Case kCases[] = {
      {own + "/to-fifo", false}, {own + "/to-log", false},    {own + "/hb", true},
      {own + "/fifo", true},     {dir / "root/to-own", true},
  };
  std::vector<std::unique_ptr<UntouchedRun>> runs;
  for (const Case& c : kCases) runs.push_back(std::make_unique<UntouchedRun>(c.heartbeat));
  const double start = e2e::Now();
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(kCases[i].heartbeat);
    if (kCases[i].obeyed) {
      EXPECT_EQ(0, runs[i]->watchdog.WaitExit(Seconds(10)));
    }
  }
  // Several cycles have read the head, well before the absent program's
  // restart at about 20 s.
  std::this_thread::sleep_for(Seconds(std::max(0.0, start + 8 - e2e::Now())));
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(kCases[i].heartbeat);
    if (kCases[i].obeyed) continue;
    EXPECT_FALSE(runs[i]->watchdog.WaitExit(Seconds(0)));
    EXPECT_TRUE(runs[i]->program.Starts().empty());
  }
  EXPECT_EQ(0, fifoOpens.Opens());
  EXPECT_EQ(0, logOpens.Opens());
  char left[8];
  EXPECT_EQ(4, read(rootReader, left, sizeof left)) << "root's FIFO was drained";
  EXPECT_EQ(0, read(ownReader, left, sizeof left)) << "the user's FIFO was not read";
  close(rootReader);
  close(ownReader);
}

// A heartbeat path of 50 directories, longer than PATH_MAX: the program
// renews the file through a shorter way to it, and the watchdog, given the
// long path, sees each renewal and reads the first line there.
TEST(HeartbeatFiles, AProgramRenewingAFileBeyondPathMaxIsLeftAlonePastTheLimit) {
  TempDir dir;
  const testing_support::DeepDirectory deep(dir.path(), 50, 100);
  const std::string heartbeat = deep.path() + "/hb";
  ASSERT_GT(heartbeat.size(), size_t{PATH_MAX});
  Watched program(dir.path(), {.heartbeat = deep.ShortPath() + "/hb"});
  const pid_t running = program.StartDirectly();
  Watchdog watchdog(dir.path(), {program.launcher, heartbeat, program.name});

  std::this_thread::sleep_for(std::chrono::seconds(75));
  EXPECT_TRUE(program.Starts().empty());
  EXPECT_TRUE(e2e::Alive(running, program.name));
  WriteFile(program.heartbeat, "die\n");
  EXPECT_EQ(0, watchdog.WaitExit(Seconds(5)));
}

// The program renews its heartbeat through a symbolic link, whose own times
// stay as they were: the watchdog judges the file that the link names, and
// leaves the program alone. A relative link in the directory, which the
// watchdog follows for any user; as root, an absolute one of root's too.
TEST(HeartbeatFiles, AProgramRenewingItsFileThroughALinkIsLeftAlonePastTheLimit) {
  struct Run {
    std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
    std::unique_ptr<Watched> program;
    pid_t running = 0;
    std::unique_ptr<Watchdog> watchdog;
  };
  std::vector<std::string> targets = {"real"};
  if (geteuid() == 0) targets.push_back("");  // "": the file's absolute path
  std::vector<Run> runs(targets.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    Run& run = runs[i];
    const TempDir& dir = *run.dir;
    WriteFile(dir / "real", "");
    const std::string target = targets[i].empty() ? dir / "real" : targets[i];
    ASSERT_EQ(0, symlink(target.c_str(), (dir / "link").c_str()));
    run.program =
        std::make_unique<Watched>(dir.path(), Watched::Options{.heartbeat = dir / "link"});
    run.running = run.program->StartDirectly();
    run.watchdog = std::make_unique<Watchdog>(
        dir.path(),
        std::vector<std::string>{run.program->launcher, dir / "link", run.program->name});
  }

  std::this_thread::sleep_for(std::chrono::seconds(75));
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(targets[i].empty() ? "an absolute link" : "a relative link");
    EXPECT_TRUE(runs[i].program->Starts().empty());
    EXPECT_TRUE(e2e::Alive(runs[i].running, runs[i].program->name));
    EXPECT_FALSE(runs[i].watchdog->WaitExit(Seconds(0)));
  }
}

// Heartbeat paths that would block or exhaust a whole-file reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "tests/e2e/harness.h"
#include "tests/support/test_support.h"

using e2e::Seconds;
using e2e::Watchdog;
using e2e::Watched;
using testing_support::TempDir;

namespace {

double AgeOf(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return 0;
  return e2e::Now() - std::max(status.st_mtime, status.st_ctime);
}

long KiB(const std::string& field) { return std::stol(field); }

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
    c.start = e2e::Now();
    c.watchdog = std::make_unique<Watchdog>(
        c.dir->path(), std::vector<std::string>{c.program->launcher, path, c.program->name});
    cases.push_back(std::move(c));
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(e2e::WaitFor(Seconds(40), [&] { return !c.program->Starts().empty(); }));
    const double delay = c.program->Starts()[0] - c.start;
    EXPECT_GT(delay, c.stale ? 3.0 : 15.0);
    EXPECT_LT(delay, c.stale ? 12.0 : 30.0);
    EXPECT_LT(KiB(e2e::StatusField(c.watchdog->pid(), "VmHWM")), 16 * 1024);
  }
}

#include "linux/own_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "tests/support/test_support.h"

using testing_support::Exists;
using testing_support::TempDir;
using testing_support::WriteFile;

// The own lock is the kernel's: held by one open file description at a time
// (another process's or this one's), dropped when its holder ends however it
// ends, so the file that stays is never stale.
TEST(TakeOwnLock, OneHolderAtATimeUntilItEndsAndOnlyARegularFileInTheDirectory) {
  TempDir dir;
  const int directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t holder = fork();
  if (holder == 0) {
    int kept = -1;
    if (TakeOwnLock(directory, "wdroot", kept) != OwnLock::Held || write(ready[1], "L", 1) != 1) {
      _exit(1);
    }
    for (;;) pause();
  }
  char byte;
  ASSERT_EQ(1, read(ready[0], &byte, 1));
  int kept = -1;
  EXPECT_EQ(OwnLock::AnotherRuns, TakeOwnLock(directory, "wdroot", kept));
  EXPECT_EQ(-1, kept);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(OwnLock::Held, TakeOwnLock(directory, "wdroot", kept)) << "left by a killed holder";
  EXPECT_NE(-1, kept);
  int again = -1;
  EXPECT_EQ(OwnLock::AnotherRuns, TakeOwnLock(directory, "wdroot", again)) << "this process's";
  EXPECT_EQ(-1, again);
  struct stat file;
  ASSERT_EQ(0, stat((dir / "wdroot").c_str(), &file));
  EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0600), file.st_mode);
  close(kept);

  ASSERT_EQ(0, mkdir((dir / "directory").c_str(), 0700));
  ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));
  WriteFile(dir / "target", "");
  ASSERT_EQ(0, symlink((dir / "target").c_str(), (dir / "link").c_str()));
  for (const char* name : {"directory", "fifo", "link", "", ".", "..", "directory/wd"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(OwnLock::Unavailable, TakeOwnLock(directory, name, kept));
  }
  EXPECT_FALSE(Exists(dir / "directory/wd"));
  EXPECT_EQ(OwnLock::Held, TakeOwnLock(directory, "target", kept)) << "the link's target is free";
  close(kept);
  close(directory);
  close(ready[0]);
  close(ready[1]);
}

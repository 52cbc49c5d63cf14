#include "linux/own_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "linux/own_lock_directory.h"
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

// A user's first start under an odd umask: the directory and the file still
// get their modes (0700 and 0600), so that this start and every later one
// take the own lock; those that an earlier start left so are repaired. Run
// as that user (nobody, where the test runs as root, which no mode stops).
TEST(TakeOwnLock, AnOddUmaskNeitherNarrowsTheModesNorLosesTheLock) {
  constexpr uid_t kUser = 65534;
  const bool root = geteuid() == 0;
  const uid_t user = root ? kUser : geteuid();
  struct Case {
    const char* what;
    mode_t leftDirectory;  // 0: none there yet
    mode_t leftFile;       // 0: none there yet
  };
  const Case kCases[] = {
      {"the first start", 0, 0},
      {"a directory left with 0500", 0500, 0},
      {"a file left with 0400", 0700, 0400},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir base;
    ASSERT_EQ(0, chmod(base.path().c_str(), 0755));
    ASSERT_EQ(0, chown(base.path().c_str(), user, user));
    const std::string locks = base / "wdog-locks";
    if (c.leftDirectory != 0) {
      ASSERT_EQ(0, mkdir(locks.c_str(), 0700));
      if (c.leftFile != 0) WriteFile(locks + "/wdname", "");
      ASSERT_EQ(0, chown(locks.c_str(), user, user));
      if (c.leftFile != 0) {
        ASSERT_EQ(0, chown((locks + "/wdname").c_str(), user, user));
        ASSERT_EQ(0, chmod((locks + "/wdname").c_str(), c.leftFile));
      }
      ASSERT_EQ(0, chmod(locks.c_str(), c.leftDirectory));
    }
    const pid_t child = fork();
    if (child == 0) {
      if (root && (setgid(user) != 0 || setuid(user) != 0)) _exit(10);
      umask(0277);
      for (int start = 0; start < 2; ++start) {
        const int directory = OpenOwnDirectory(base.path().c_str(), {"wdog-locks"}, user);
        if (directory < 0) _exit(11);
        int kept = -1;
        if (TakeOwnLock(directory, "wdname", kept) != OwnLock::Held) _exit(12 + start);
        close(kept);
        close(directory);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << WEXITSTATUS(status) << " (11: no directory, 12/13: no lock at start 1/2)";
    struct stat made;
    ASSERT_EQ(0, stat(locks.c_str(), &made));
    EXPECT_EQ(static_cast<mode_t>(S_IFDIR | 0700), made.st_mode);
    ASSERT_EQ(0, stat((locks + "/wdname").c_str(), &made));
    EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0600), made.st_mode);
  }
}

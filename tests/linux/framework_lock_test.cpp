// Who holds the framework's lock file, as the kernel tells it.
#include "linux/framework_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/locks.h"
#include "tests/support/test_support.h"

using testing_support::LockingChild;
using testing_support::TakePosixLock;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(HolderOf, TellsThisProcessAnotherOrNobody) {
  TempDir dir;
  const std::string file = dir / "lock";
  int kept = -1;
  EXPECT_EQ(LockHolder::NoFile, HolderOf(file.c_str(), kept));
  WriteFile(file, "123");
  EXPECT_EQ(LockHolder::Nobody, HolderOf(file.c_str(), kept));
  ASSERT_EQ(0, symlink(file.c_str(), (dir / "link").c_str()));
  EXPECT_EQ(LockHolder::Unknown, HolderOf((dir / "link").c_str(), kept));
  EXPECT_EQ(LockHolder::Unknown, HolderOf(dir.path().c_str(), kept));
  {
    LockingChild child(file);
    ASSERT_TRUE(child.Locked());
    EXPECT_EQ(LockHolder::Another, HolderOf(file.c_str(), kept));
    // Another watchdog's lock linked in under this name is not this name's.
    ASSERT_EQ(0, link(file.c_str(), (dir / "hard").c_str()));
    EXPECT_EQ(LockHolder::Unknown, HolderOf((dir / "hard").c_str(), kept));
    ASSERT_EQ(0, unlink((dir / "hard").c_str()));
  }
  EXPECT_EQ(-1, kept);

  // This process's own POSIX lock: it must outlast the question, which a
  // close of any descriptor of the file would end.
  const int own = open(file.c_str(), O_WRONLY);
  ASSERT_TRUE(TakePosixLock(own));
  EXPECT_EQ(LockHolder::This, HolderOf(file.c_str(), kept));
  EXPECT_NE(-1, kept);
  {
    LockingChild child(file);
    EXPECT_FALSE(child.Locked());
  }
  close(kept);
  close(own);

  if (geteuid() == 0) {
    ASSERT_EQ(0, chown(file.c_str(), 65534, 65534));
    EXPECT_EQ(LockHolder::Foreign, HolderOf(file.c_str(), kept));
  }
}

// The single-instance lock's name and the kernel's answer on who holds it.
#include "app/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/test_support.h"

using testing_support::Exists;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

bool Lock(int fd) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_SETLK, &lock) == 0;
}

// A child that holds a POSIX lock on path until it is killed, the way a
// running watchdog's checker does; it takes it after delayMs.
class LockingChild {
 public:
  explicit LockingChild(const std::string& path, int delayMs = 0) {
    int ready[2];
    EXPECT_EQ(0, pipe(ready));
    m_pid = fork();
    if (m_pid == 0) {
      close(ready[0]);
      const int fd = open(path.c_str(), O_WRONLY);
      usleep(static_cast<useconds_t>(delayMs) * 1000);
      if (fd < 0 || !Lock(fd) || write(ready[1], "L", 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    m_ready = ready[0];
  }
  ~LockingChild() {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    close(m_ready);
  }
  /// Waits until the child has locked the file (true) or failed to (false).
  bool Locked() const {
    char byte;
    return read(m_ready, &byte, 1) == 1;
  }

 private:
  pid_t m_pid;
  int m_ready;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(LockName, IsTheExecutablesFileNameWithoutItsLastExtensionThenTheLogin) {
  struct Case {
    const char* executable;
    const char* name;
  };
  const Case kCases[] = {
      {"/usr/bin/wdog", "wdog"},
      {"wdx.v1.bin", "wdx.v1"},
      {"./wd.a", "wd"},
      {"/opt/dir.d/wd", "wd"},  // a dot in the directory is no extension
      {".wd", ".wd"},           // nor is the dot of a hidden file
      {"/x/.wd.b", ".wd"},
      {"wd.", "wd"},
      {"/x/wd\xE9\xFF.bin", "wd\xE9\xFF"},  // bytes of no encoding stay as they are
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.executable);
    EXPECT_EQ(std::string(c.name) + "alice", LockName(c.executable, "alice"));
  }
}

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
  ASSERT_TRUE(Lock(own));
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

TEST(RemoveStaleLock, RemovesOnlyWhatNoProcessHoldsOrIsAboutToLock) {
  TempDir dir;
  const std::string lock = dir / "lock";
  WriteFile(dir / "target", "1\n");

  auto start = std::chrono::steady_clock::now();
  WriteFile(lock, "12345");
  RemoveStaleLock(lock.c_str());
  EXPECT_FALSE(Exists(lock)) << "unlocked, with a pid in it";
  EXPECT_LT(SecondsSince(start), 0.5);

  ASSERT_EQ(0, symlink((dir / "target").c_str(), lock.c_str()));
  RemoveStaleLock(lock.c_str());
  EXPECT_FALSE(Exists(lock)) << "a symbolic link";
  EXPECT_TRUE(Exists(dir / "target"));

  WriteFile(lock, "12345");
  {
    LockingChild child(lock);
    ASSERT_TRUE(child.Locked());
    RemoveStaleLock(lock.c_str());
    EXPECT_TRUE(Exists(lock)) << "held";

    // Held, but under another name: only this name goes.
    const std::string other = dir / "other";
    ASSERT_EQ(0, rename(lock.c_str(), other.c_str()));
    ASSERT_EQ(0, link(other.c_str(), lock.c_str()));
    RemoveStaleLock(lock.c_str());
    EXPECT_FALSE(Exists(lock)) << "a second name of a held lock";
    EXPECT_TRUE(Exists(other));
    ASSERT_EQ(0, rename(other.c_str(), lock.c_str()));
  }

  // Empty: just created by a start that has not locked it yet.
  WriteFile(lock, "");
  {
    LockingChild child(lock, 300);
    start = std::chrono::steady_clock::now();
    RemoveStaleLock(lock.c_str());
    EXPECT_TRUE(Exists(lock)) << "locked by its creator within the wait";
    EXPECT_TRUE(child.Locked());
    EXPECT_LT(SecondsSince(start), kFreshLockMs / 1000.0);
  }
  start = std::chrono::steady_clock::now();
  RemoveStaleLock(lock.c_str());
  EXPECT_FALSE(Exists(lock)) << "empty, and nobody locked it within the wait";
  EXPECT_GE(SecondsSince(start), kFreshLockMs / 1000.0);
  EXPECT_LT(SecondsSince(start), kFreshLockMs / 1000.0 + 1);
}

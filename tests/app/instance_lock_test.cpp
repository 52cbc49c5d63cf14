// The single-instance lock's name and the kernel's answer on who holds it.
#include "app/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <vector>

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

// The way to the own lock: every directory on it, the start included, must
// keep other users out; a link is never followed; only the last one is made.
TEST(OpenOwnDirectory, WalksOnlyDirectoriesThatKeepOthersOutAndMakesOnlyTheLast) {
  TempDir dir;  // this user's, mode 0700
  const uid_t uid = geteuid();
  const auto makeDirectory = [&](const std::string& name, mode_t mode) {
    ASSERT_EQ(0, mkdir((dir / name).c_str(), 0700));
    ASSERT_EQ(0, chmod((dir / name).c_str(), mode));
  };
  makeDirectory("ok", 0755);
  makeDirectory("ok/inner", 0700);
  makeDirectory("group-writable", 0775);
  makeDirectory("sticky", 01777);
  ASSERT_EQ(0, symlink((dir / "ok").c_str(), (dir / "link").c_str()));
  WriteFile(dir / "file", "");
  struct Case {
    const char* what;
    std::string from;
    std::vector<std::string> way;
    uid_t uid;
    bool opens;
    const char* made;  // what the walk must have made, or must not have
  };
  std::vector<Case> cases = {
      {"the start alone", dir.path(), {}, uid, true, nullptr},
      {"all there", dir.path(), {"ok", "inner"}, uid, true, nullptr},
      {"the last one missing", dir.path(), {"ok", "new"}, uid, true, "ok/new"},
      {"one before the last missing", dir.path(), {"ok", "gone", "new"}, uid, false, "ok/gone"},
      {"a group-writable one",
       dir.path(),
       {"group-writable", "new"},
       uid,
       false,
       "group-writable/new"},
      {"a sticky one that anyone may write",
       dir.path(),
       {"sticky", "new"},
       uid,
       false,
       "sticky/new"},
      {"a start that anyone may write", dir / "sticky", {}, uid, false, nullptr},
      {"a link on the way", dir.path(), {"link", "inner"}, uid, false, nullptr},
      {"a link last", dir.path(), {"link"}, uid, false, nullptr},
      {"a regular file", dir.path(), {"file"}, uid, false, nullptr},
  };
  if (uid == 0) {
    makeDirectory("users", 0755);
    ASSERT_EQ(0, chown((dir / "users").c_str(), 65534, 65534));
    cases.push_back({"another user's", dir.path(), {"users", "new"}, 0, false, "users/new"});
    cases.push_back({"that user's own", dir.path(), {"users", "new"}, 65534, true, "users/new"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool existed = c.made != nullptr && Exists(dir / c.made);
    const int fd = OpenOwnDirectory(c.from.c_str(), c.way, c.uid);
    EXPECT_EQ(c.opens, fd >= 0);
    if (fd >= 0) close(fd);
    if (c.made == nullptr || existed) continue;
    struct stat made;
    EXPECT_EQ(c.opens, lstat((dir / c.made).c_str(), &made) == 0);
    if (c.opens) {
      EXPECT_EQ(static_cast<mode_t>(S_IFDIR | 0700), made.st_mode);
    }
  }
}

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

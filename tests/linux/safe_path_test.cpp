// Which files a root watchdog empties, creates or opens when another user
// owns part of the heartbeat's path, and plays every trick that user can.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/first_line.h"
#include "linux/linux_system.h"
#include "tests/support/test_support.h"

using testing_support::Exists;
using testing_support::OpenWatch;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// The command on the first line of the file at path, as a cycle reads it.
HeartbeatCommand CommandIn(const std::string& path) {
  return ParseFirstLine(LinuxSystem().ReadHeartbeatHead(path.c_str()).view());
}

// The watched program's user: anyone but root.
constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

void Own(const std::string& path) { ASSERT_EQ(0, lchown(path.c_str(), kUser, kGroup)); }

void Link(const std::string& target, const std::string& path, bool users) {
  ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
  if (users) Own(path);
}

void Dir(const std::string& path, bool users) {
  ASSERT_EQ(0, mkdir(path.c_str(), 0755));
  if (users) Own(path);
}

void File(const std::string& path, const std::string& content, bool users) {
  WriteFile(path, content);
  if (users) Own(path);
}

// The tree: base (root's), in it root's directories and the user's "own",
// where the user has made links and root has left things.
void BuildTree(const TempDir& base) {
  ASSERT_EQ(0, chmod(base.path().c_str(), 0755));
  Dir(base / "root", false);
  File(base / "root/hb", "precious\n", false);
  Dir(base / "root-empty", false);
  Dir(base / "run", false);
  File(base / "run/hb", "restart\n", false);
  Dir(base / "var", false);
  Link(base / "run", base / "var/run", false);  // as /var/run -> /run
  Dir(base / "sticky", false);
  Link("../root", base / "sticky/users", true);

  const std::string own = base / "own";
  Dir(own, true);
  File(own + "/hb", "restart\n", true);
  Dir(own + "/real", true);
  File(own + "/real/hb", "restart\n", true);
  Link("real", own + "/alias", true);
  Link(own + "/real", own + "/absolute", true);
  Link(base / "root", own + "/sub", true);  // "sub" swapped for root's directory
  Link(base / "root-empty", own + "/sub-empty", true);
  Link("loop", own + "/loop", true);
  Link("other", own + "/final-link", true);
  Dir(own + "/root-dir", false);
  File(own + "/root-dir/hb", "precious\n", false);
  File(own + "/root-file", "precious\n", false);
  File(own + "/other", "precious\n", true);
  ASSERT_EQ(0, link((own + "/other").c_str(), (own + "/hard").c_str()));
  ASSERT_EQ(0, mkfifo((own + "/fifo").c_str(), 0600));
  Own(own + "/fifo");
  ASSERT_EQ(0, mknod((own + "/device").c_str(), S_IFCHR | 0600, makedev(1, 3)));
  Own(own + "/device");
}

// LinuxSystem().EmptyHeartbeat(path) in a child that works in dir, as the program's user
// when asUser.
bool TruncateInChild(const std::string& path, const std::string& dir, bool asUser) {
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(dir.c_str()) != 0) _exit(2);
    if (asUser && (setresgid(kGroup, kGroup, kGroup) != 0 || setresuid(kUser, kUser, kUser) != 0)) {
      _exit(2);
    }
    _exit(LinuxSystem().EmptyHeartbeat(path.c_str()) ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 2) << status;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(HeartbeatPaths, EmptiesOrCreatesOnlyWhatNoOtherUserCouldHavePutThere) {
  struct Case {
    const char* what;
    const char* path;       // in the tree
    bool emptied;           // what TruncateHeartbeat gives
    const char* file;       // the file that it empties, keeps or must not make
    const char* after;      // its contents afterwards, when a regular file; nullptr: not there
    bool asUser = false;    // the watchdog runs as the program's user, not as root
    bool relative = false;  // path is given from the tree as the working directory
  };
  const Case kCases[] = {
      {"the user's file in the user's directory", "own/hb", true, "own/hb", ""},
      {"root's file in root's directory", "root/hb", true, "root/hb", ""},
      {"a link of root's on the way", "var/run/hb", true, "run/hb", ""},
      {"the user's relative link to the user's directory", "own/alias/hb", true, "own/real/hb", ""},
      {"watchdog and program as one user", "own/hb", true, "own/hb", "", true},
      {"a file the user makes as watchdog", "own/new", true, "own/new", "", true},
      {"a file root makes in root's directory", "root/new", true, "root/new", ""},
      {"a relative path", "own/hb", true, "own/hb", "", false, true},
      {"a relative path through the swapped link", "own/sub/hb", false, "root/hb", "precious\n",
       false, true},
      {"up and down within the user's directory", "own/real/../hb", true, "own/hb", ""},
      {"the user's directory swapped for a link to root's", "own/sub/hb", false, "root/hb",
       "precious\n"},
      {"a file made through such a link", "own/sub-empty/hb", false, "root-empty/hb", nullptr},
      {"the user's absolute link: to root's /", "own/absolute/hb", false, "own/real/hb",
       "restart\n"},
      {"the user's link in root's directory to root's", "sticky/users/hb", false, "root/hb",
       "precious\n"},
      {"root's directory in the user's directory", "own/root-dir/hb", false, "own/root-dir/hb",
       "precious\n"},
      {"root's file in the user's directory", "own/root-file", false, "own/root-file",
       "precious\n"},
      {"a file root would make in the user's directory", "own/new", false, "own/new", nullptr},
      {"a second hard link", "own/hard", false, "own/other", "precious\n"},
      {"a link at the file's own name", "own/final-link", false, "own/other", "precious\n"},
      {"a link to itself on the way", "own/loop/hb", false, "own/loop", nullptr},
      {"a FIFO", "own/fifo", false, "own/fifo", nullptr},
      {"a device", "own/device", false, "own/device", nullptr},
      {"a directory", "own/real", false, "own/real", nullptr},
      {"a missing directory", "own/no/hb", false, "own/no", nullptr},
      {"a trailing slash", "own/hb/", false, "own/hb", "restart\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir base;
    BuildTree(base);
    const std::string file = base / c.file;
    struct stat before;
    const bool existed = lstat(file.c_str(), &before) == 0;
    const OpenWatch watch(file);
    ASSERT_EQ(existed, watch.watching());

    const std::string path = c.relative ? c.path : base / c.path;
    EXPECT_EQ(c.emptied, c.asUser || c.relative ? TruncateInChild(path, base.path(), c.asUser)
                                                : LinuxSystem().EmptyHeartbeat(path.c_str()));
    // What is refused is never even opened.
    if (existed) {
      EXPECT_EQ(c.emptied, watch.Opens() > 0);
    }

    struct stat after;
    const bool exists = lstat(file.c_str(), &after) == 0;
    if (c.after == nullptr) {
      EXPECT_EQ(existed, exists);
    } else {
      ASSERT_TRUE(exists);
      EXPECT_EQ(c.after, ReadFile(file));
    }
    if (c.emptied && !existed) {
      EXPECT_EQ(c.asUser ? kUser : 0, after.st_uid);
    }
  }
}

// The head is read through links, but from a regular file or a FIFO only; a
// device is never opened, not even through a link.
TEST(HeartbeatPaths, ReadsThroughLinksButNeverOpensADevice) {
  TempDir dir;
  WriteFile(dir / "file", "die\n");
  ASSERT_EQ(0, symlink((dir / "file").c_str(), (dir / "to-file").c_str()));
  ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));
  ASSERT_EQ(0, symlink((dir / "fifo").c_str(), (dir / "to-fifo").c_str()));
  ASSERT_EQ(0, mknod((dir / "device").c_str(), S_IFCHR | 0600, makedev(1, 3)));
  ASSERT_EQ(0, symlink((dir / "device").c_str(), (dir / "to-device").c_str()));
  const OpenWatch device(dir / "device");
  ASSERT_TRUE(device.watching());

  EXPECT_EQ(HeartbeatCommand::Die, CommandIn(dir / "to-file"));
  EXPECT_EQ(0u, LinuxSystem().ReadHeartbeatHead((dir / "to-device").c_str()).size);
  const int reader = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  const int writer = open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(4, write(writer, "die\n", 4));
  EXPECT_EQ(HeartbeatCommand::Die, CommandIn(dir / "to-fifo"));
  close(writer);
  close(reader);
  EXPECT_EQ(0, device.Opens());
}

// The name is swapped between a regular file and a device all the time: what
// was checked is what is opened, so the device is never opened, neither to
// read its head nor to empty it.
TEST(HeartbeatPaths, AFileSwappedForADeviceIsNeverOpenedAsTheDevice) {
  TempDir dir;
  const std::string path = dir / "hb";
  WriteFile(path, "x\n");
  ASSERT_EQ(0, mknod((dir / "device").c_str(), S_IFCHR | 0600, makedev(1, 3)));
  const OpenWatch device(dir / "device");
  ASSERT_TRUE(device.watching());

  std::atomic<bool> swapping = true;
  std::thread swapper([&] {
    while (swapping) {
      renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, (dir / "device").c_str(), RENAME_EXCHANGE);
    }
  });
  constexpr int kRounds = 20000;
  int emptied = 0;
  LinuxSystem system;
  for (int i = 0; i < kRounds; ++i) {
    system.ReadHeartbeatHead(path.c_str());
    emptied += system.EmptyHeartbeat(path.c_str());
  }
  swapping = false;
  swapper.join();
  EXPECT_GT(emptied, 0);  // the file was there often enough to be emptied
  EXPECT_EQ(0, device.Opens());
}

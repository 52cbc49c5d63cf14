// Which files a root watchdog empties, creates, reads or takes the times of
// when another user owns part of the heartbeat's path, and plays every trick
// that user can.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/first_line.h"
#include "linux/linux_system.h"
#include "tests/support/command_in.h"
#include "tests/support/test_support.h"

using testing_support::CommandIn;
using testing_support::Exists;
using testing_support::OpenWatch;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// The watched program's user: anyone but root.
constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

void Own(const std::string& path) { ASSERT_EQ(0, lchown(path.c_str(), kUser, kGroup)); }

// Who owns an entry of the tree.
enum class Owner { Root, User };
constexpr Owner kRoots = Owner::Root;
constexpr Owner kUsers = Owner::User;

void Link(const std::string& target, const std::string& path, Owner owner) {
  ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
  if (owner == kUsers) Own(path);
}

void Dir(const std::string& path, Owner owner) {
  ASSERT_EQ(0, mkdir(path.c_str(), 0755));
  if (owner == kUsers) Own(path);
}

void File(const std::string& path, const std::string& content, Owner owner) {
  WriteFile(path, content);
  if (owner == kUsers) Own(path);
}

// The tree: base (root's), in it root's directories and the user's "own",
// where the user has made links and root has left things.
void BuildTree(const TempDir& base) {
  ASSERT_EQ(0, chmod(base.path().c_str(), 0755));
  Dir(base / "root", kRoots);
  File(base / "root/hb", "precious\n", kRoots);
  Dir(base / "root-empty", kRoots);
  Dir(base / "run", kRoots);
  File(base / "run/hb", "restart\n", kRoots);
  Dir(base / "var", kRoots);
  Link(base / "run", base / "var/run", kRoots);  // as /var/run -> /run
  Dir(base / "sticky", kRoots);
  Link("../root", base / "sticky/users", kUsers);
  // What a root watchdog must not read for the user: a file that a read
  // consumes (as /proc/kmsg, a regular file of mode 0400) and a FIFO where a
  // request waits for root's reader.
  File(base / "root/log", "die\n", kRoots);
  ASSERT_EQ(0, chmod((base / "root/log").c_str(), 0400));
  ASSERT_EQ(0, mkfifo((base / "root/fifo").c_str(), 0600));
  ASSERT_EQ(0, mkfifo((base / "root/linked-fifo").c_str(), 0600));
  ASSERT_EQ(0, link((base / "root/linked-fifo").c_str(), (base / "sticky/fifo").c_str()));
  Link("hb", base / "root/to-hb", kRoots);
  Link(base / "own/hb", base / "root/to-own", kRoots);

  const std::string own = base / "own";
  Dir(own, kUsers);
  File(own + "/hb", "restart\n", kUsers);
  Dir(own + "/real", kUsers);
  File(own + "/real/hb", "restart\n", kUsers);
  Link("real", own + "/alias", kUsers);
  Link(own + "/real", own + "/absolute", kUsers);
  Link(base / "root", own + "/sub", kUsers);  // "sub" swapped for root's directory
  Link(base / "root-empty", own + "/sub-empty", kUsers);
  Link("loop", own + "/loop", kUsers);
  Link("other", own + "/final-link", kUsers);
  Link("real/hb", own + "/to-real", kUsers);
  Link(base / "root/log", own + "/to-log", kUsers);
  Link("../root/log", own + "/up-log", kUsers);
  Link(base / "root/fifo", own + "/to-fifo", kUsers);
  Link("../root/fifo", own + "/up-fifo", kUsers);
  Dir(own + "/root-dir", kRoots);
  File(own + "/root-dir/hb", "precious\n", kRoots);
  File(own + "/root-file", "precious\n", kRoots);
  File(own + "/other", "precious\n", kUsers);
  ASSERT_EQ(0, link((own + "/other").c_str(), (own + "/hard").c_str()));
  ASSERT_EQ(0, mkfifo((own + "/fifo").c_str(), 0600));
  Own(own + "/fifo");
  ASSERT_EQ(0, testing_support::MakeDevice(own + "/device"));
  Own(own + "/device");
}

// LinuxSystem().EmptyHeartbeat(path) in a child that works in dir, as the program's user
// when asUser.
bool EmptyInChild(const std::string& path, const std::string& dir, bool asUser) {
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
  const std::string missing = testing_support::MissingRootPowers(true, true);
  if (!missing.empty()) GTEST_SKIP() << missing;
  struct Case {
    const char* what;
    const char* path;       // in the tree
    bool emptied;           // what EmptyHeartbeat gives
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
    EXPECT_EQ(c.emptied, c.asUser || c.relative ? EmptyInChild(path, base.path(), c.asUser)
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

// The times and the head are taken from the file that the emptying's walk
// reaches, a link at the file's own name followed where it is safe; the head
// only from a regular file or FIFO of one link. What is refused is never
// opened, so a FIFO keeps what waits in it.
TEST(HeartbeatPaths, ReadsAndStampsOnlyWhatTheWalkReaches) {
  const std::string missing = testing_support::MissingRootPowers(true, true);
  if (!missing.empty()) GTEST_SKIP() << missing;
  struct Case {
    const char* what;
    const char* path;    // in the tree
    const char* target;  // the file that the kernel resolves it to
    bool stamped;        // its status is given
    bool read;           // and its head
  };
  const Case kCases[] = {
      {"the user's file in the user's directory", "own/hb", "own/hb", true, true},
      {"root's file in root's directory", "root/hb", "root/hb", true, true},
      {"a link of root's on the way", "var/run/hb", "run/hb", true, true},
      {"the user's relative link on the way", "own/alias/hb", "own/real/hb", true, true},
      {"the user's relative link at the file's name", "own/to-real", "own/real/hb", true, true},
      {"root's link at the file's name", "root/to-hb", "root/hb", true, true},
      {"root's link into the user's directory", "root/to-own", "own/hb", true, true},
      {"the user's FIFO", "own/fifo", "own/fifo", true, true},
      {"the user's directory swapped for a link to root's", "own/sub/hb", "root/hb", false, false},
      {"the user's absolute link, even to the user's own file", "own/absolute/hb", "own/real/hb",
       false, false},
      {"the user's link in root's directory to root's", "sticky/users/hb", "root/hb", false, false},
      {"root's directory in the user's directory", "own/root-dir/hb", "own/root-dir/hb", false,
       false},
      {"root's file in the user's directory", "own/root-file", "own/root-file", false, false},
      {"the user's link to a file that a read consumes", "own/to-log", "root/log", false, false},
      {"the same, relative, up out of the user's directory", "own/up-log", "root/log", false,
       false},
      {"the user's link to root's FIFO", "own/to-fifo", "root/fifo", false, false},
      {"the same, relative", "own/up-fifo", "root/fifo", false, false},
      {"a second name of root's FIFO in root's sticky directory", "sticky/fifo", "root/linked-fifo",
       true, false},
      {"a second hard link", "own/hard", "own/other", true, false},
      {"a device", "own/device", "own/device", true, false},
      {"a directory", "own/real", "own/real", true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir base;
    BuildTree(base);
    const std::string target = base / c.target;
    struct stat status;
    ASSERT_EQ(0, stat(target.c_str(), &status));
    // A FIFO holds a request, which root's reader is to get.
    const bool fifo = S_ISFIFO(status.st_mode);
    const int reader = fifo ? open(target.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    if (fifo) {
      const int writer = open(target.c_str(), O_WRONLY | O_NONBLOCK);
      ASSERT_EQ(4, write(writer, "die\n", 4));
      close(writer);
    }
    const std::string content = fifo ? "die\n" : S_ISREG(status.st_mode) ? ReadFile(target) : "";
    const OpenWatch watch(target);
    ASSERT_TRUE(watch.watching());

    // Twice: the second time the file is held from the first.
    LinuxSystem system;
    const std::string path = base / c.path;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      const std::optional<FileStamp> stamp = system.HeartbeatStamp(path.c_str());
      EXPECT_EQ(c.stamped, stamp.has_value());
      if (stamp) {
        EXPECT_EQ(status.st_dev, stamp->device);
        EXPECT_EQ(status.st_ino, stamp->inode);
      }
      const HeartbeatHead head = system.ReadHeartbeatHead(path.c_str());
      // A FIFO gives its request once.
      const bool given = c.read && !(fifo && round == 1);
      EXPECT_EQ(given ? content : "", std::string(head.view()));
    }
    EXPECT_EQ(c.read, watch.Opens() > 0);
    if (fifo) {
      char left[8];
      EXPECT_EQ(c.read ? 0 : 4, read(reader, left, sizeof left));  // 0: empty, no writer
      close(reader);
    }
  }
}

// The file held from the last call is taken again only while the path still
// names it: one that the user swaps for a link to root's FIFO, or that root
// takes over, is refused at once.
TEST(HeartbeatPaths, AHeldFileIsGivenUpOnceThePathNoLongerNamesIt) {
  const std::string missing = testing_support::MissingRootPowers(true, true);
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir base;
  BuildTree(base);
  const std::string path = base / "own/hb";
  const std::string fifo = base / "root/fifo";
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_EQ(4, write(writer, "die\n", 4));
  close(writer);
  const OpenWatch watch(fifo);

  LinuxSystem system;
  ASSERT_TRUE(system.HeartbeatStamp(path.c_str()));
  ASSERT_EQ("restart\n", system.ReadHeartbeatHead(path.c_str()).view());
  // The user puts the link in the file's place, with the rename that the
  // kernel lets the directory's owner make.
  Link(fifo, base / "own/next", kUsers);
  ASSERT_EQ(0, rename((base / "own/next").c_str(), path.c_str()));
  EXPECT_FALSE(system.HeartbeatStamp(path.c_str()));
  EXPECT_EQ(0u, system.ReadHeartbeatHead(path.c_str()).size);
  EXPECT_EQ(0, watch.Opens());
  char left[8];
  EXPECT_EQ(4, read(reader, left, sizeof left));
  close(reader);

  // The user's own file again, then handed to root: root's file in the
  // user's directory, which the walk refuses.
  ASSERT_EQ(0, unlink(path.c_str()));
  File(path, "die\n", kUsers);
  ASSERT_TRUE(system.HeartbeatStamp(path.c_str()));
  ASSERT_EQ(0, lchown(path.c_str(), 0, 0));
  EXPECT_FALSE(system.HeartbeatStamp(path.c_str()));
  EXPECT_EQ(0u, system.ReadHeartbeatHead(path.c_str()).size);
}

// The head is read through links, but from a regular file or a FIFO only; a
// device is never opened, not even through a link.
TEST(HeartbeatPaths, ReadsThroughLinksButNeverOpensADevice) {
  const std::string missing = testing_support::MissingRootPowers(false, true);
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  WriteFile(dir / "file", "die\n");
  ASSERT_EQ(0, symlink((dir / "file").c_str(), (dir / "to-file").c_str()));
  ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));
  ASSERT_EQ(0, symlink((dir / "fifo").c_str(), (dir / "to-fifo").c_str()));
  ASSERT_EQ(0, testing_support::MakeDevice(dir / "device"));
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
  const std::string missing = testing_support::MissingRootPowers(false, true);
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  const std::string path = dir / "hb";
  WriteFile(path, "x\n");
  ASSERT_EQ(0, testing_support::MakeDevice(dir / "device"));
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
  LinuxSystem system;  // holds the file from read to read
  for (int i = 0; i < kRounds; ++i) {
    LinuxSystem().ReadHeartbeatHead(path.c_str());  // walked to every time
    system.ReadHeartbeatHead(path.c_str());
    emptied += system.EmptyHeartbeat(path.c_str());
  }
  swapping = false;
  swapper.join();
  EXPECT_GT(emptied, 0);  // the file was there often enough to be emptied
  EXPECT_EQ(0, device.Opens());
}

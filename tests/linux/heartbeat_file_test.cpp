#include "core/first_line.h"
#include "linux/linux_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/support/command_in.h"
#include "tests/support/test_support.h"

using testing_support::CommandIn;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(HeartbeatFile, ReadsCommandsFromFilesThatCannotBlock) {
  TempDir dir;
  WriteFile(dir / "die", "die\n");
  WriteFile(dir / "restart", "restart");
  WriteFile(dir / "late", std::string(kHeartbeatHeadMax, 'x') + "\ndie\n");
  ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));
  struct Case {
    std::string path;
    HeartbeatCommand expected;
  };
  const Case kCases[] = {
      {dir / "die", HeartbeatCommand::Die},   {dir / "restart", HeartbeatCommand::Restart},
      {dir / "late", HeartbeatCommand::None}, {dir / "missing", HeartbeatCommand::None},
      {dir.path(), HeartbeatCommand::None},  // a directory
      {dir / "fifo", HeartbeatCommand::None}, {"/dev/zero", HeartbeatCommand::None},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.expected, CommandIn(c.path));
  }

  // A FIFO whose writer has sent a command but stays open.
  const int reader = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  const int writer = open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(4, write(writer, "die\n", 4));
  close(reader);
  EXPECT_EQ(HeartbeatCommand::Die, CommandIn(dir / "fifo"));
  close(writer);
}

TEST(HeartbeatFile, EmptyingEmptiesOrCreatesOnlyARegularFileAndNeverFollowsALink) {
  TempDir dir;
  WriteFile(dir / "hb", "restart\nmore\n");
  EXPECT_TRUE(LinuxSystem().EmptyHeartbeat((dir / "hb").c_str()));
  EXPECT_EQ("", testing_support::ReadFile(dir / "hb"));

  EXPECT_TRUE(LinuxSystem().EmptyHeartbeat((dir / "new").c_str()));
  EXPECT_TRUE(testing_support::Exists(dir / "new"));

  // A link at the path, to a file or to nothing: neither followed nor created.
  WriteFile(dir / "victim", "precious\n");
  ASSERT_EQ(0, symlink((dir / "victim").c_str(), (dir / "link").c_str()));
  ASSERT_EQ(0, symlink((dir / "made").c_str(), (dir / "dangling").c_str()));
  EXPECT_FALSE(LinuxSystem().EmptyHeartbeat((dir / "link").c_str()));
  EXPECT_FALSE(LinuxSystem().EmptyHeartbeat((dir / "dangling").c_str()));
  EXPECT_EQ("precious\n", testing_support::ReadFile(dir / "victim"));
  EXPECT_FALSE(testing_support::Exists(dir / "made"));
  struct stat link;
  ASSERT_EQ(0, lstat((dir / "link").c_str(), &link));
  EXPECT_TRUE(S_ISLNK(link.st_mode));

  ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));
  EXPECT_FALSE(LinuxSystem().EmptyHeartbeat((dir / "fifo").c_str()));  // no reader: would block
  EXPECT_FALSE(LinuxSystem().EmptyHeartbeat((dir / "no/such/dir").c_str()));  // cannot be created
  EXPECT_FALSE(testing_support::Exists(dir / "no"));
  EXPECT_FALSE(LinuxSystem().EmptyHeartbeat(dir.path().c_str()));  // a directory
}

// Every way of renewing the file changes its stamp; reading it does not.
TEST(HeartbeatFile, StampChangesWithEveryRenewalButNotWithARead) {
  TempDir dir;
  const std::string path = dir / "hb";
  WriteFile(path, "x");
  const timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), old, 0));
  const auto stamp = LinuxSystem().HeartbeatStamp(path.c_str());
  ASSERT_TRUE(stamp);

  testing_support::ReadFile(path);
  EXPECT_EQ(CommandIn(path), HeartbeatCommand::None);
  EXPECT_EQ(stamp, LinuxSystem().HeartbeatStamp(path.c_str()));

  struct Renewal {
    const char* what;
    std::function<void()> act;
  };
  const Renewal kRenewals[] = {
      {"touch", [&] { ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), nullptr, 0)); }},
      {"write", [&] { WriteFile(path, "alive"); }},
      {"mode", [&] { ASSERT_EQ(0, chmod(path.c_str(), 0640)); }},
      {"replaced",
       [&] {
         WriteFile(dir / "next", "alive");
         ASSERT_EQ(0, rename((dir / "next").c_str(), path.c_str()));
       }},
  };
  for (const Renewal& renewal : kRenewals) {
    SCOPED_TRACE(renewal.what);
    const auto before = LinuxSystem().HeartbeatStamp(path.c_str());
    usleep(5000);  // past the file system's time resolution
    renewal.act();
    EXPECT_NE(before, LinuxSystem().HeartbeatStamp(path.c_str()));
  }
  EXPECT_FALSE(LinuxSystem().HeartbeatStamp((dir / "missing").c_str()));
}

// A path longer than the kernel takes whole: the times, the head and the
// emptying all reach the file, by the walk, as they do on a short path.
TEST(HeartbeatFile, APathLongerThanPathMaxIsStampedReadAndEmptied) {
  TempDir base;
  const testing_support::DeepDirectory deep(base.path(), 50, 100);
  const std::string path = deep.path() + "/hb";
  ASSERT_GT(path.size(), size_t{PATH_MAX});
  const int fd = openat(deep.fd(), "hb", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(4, write(fd, "die\n", 4));
  const timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(0, futimens(fd, old));
  struct stat status;
  ASSERT_EQ(0, fstat(fd, &status));

  LinuxSystem system;
  const std::optional<FileStamp> stamp = system.HeartbeatStamp(path.c_str());
  ASSERT_TRUE(stamp);
  EXPECT_EQ(status.st_ino, stamp->inode);
  EXPECT_EQ(1000, stamp->modified.tv_sec);
  EXPECT_EQ(HeartbeatCommand::Die, ParseFirstLine(system.ReadHeartbeatHead(path.c_str()).view()));

  ASSERT_EQ(0, futimens(fd, nullptr));  // renewed
  const std::optional<FileStamp> renewed = system.HeartbeatStamp(path.c_str());
  ASSERT_TRUE(renewed);
  EXPECT_NE(stamp, renewed);
  EXPECT_TRUE(system.EmptyHeartbeat(path.c_str()));
  ASSERT_EQ(0, fstat(fd, &status));
  EXPECT_EQ(0, status.st_size);
  EXPECT_NE(renewed, system.HeartbeatStamp(path.c_str()));
  close(fd);

  // Gone, then made again by the emptying.
  ASSERT_EQ(0, unlinkat(deep.fd(), "hb", 0));
  EXPECT_FALSE(system.HeartbeatStamp(path.c_str()));
  EXPECT_TRUE(system.EmptyHeartbeat(path.c_str()));
  ASSERT_EQ(0, fstatat(deep.fd(), "hb", &status, 0));
  const std::optional<FileStamp> made = system.HeartbeatStamp(path.c_str());
  ASSERT_TRUE(made);
  EXPECT_EQ(status.st_ino, made->inode);
}

// The file stays open from cycle to cycle: each cycle's head is the file's
// first bytes as they are then, whether it was rewritten in place, shortened,
// emptied or replaced.
TEST(HeartbeatFile, AHeldFileGivesItsHeadAsItIsAtEachCycle) {
  TempDir dir;
  const std::string path = dir / "hb";
  const struct {
    const char* what;
    std::function<void()> act;
    HeartbeatCommand read;
  } kCycles[] = {
      {"first", [&] { WriteFile(path, "restart\n"); }, HeartbeatCommand::Restart},
      {"rewritten shorter", [&] { WriteFile(path, "die\n"); }, HeartbeatCommand::Die},
      {"emptied", [&] { ASSERT_EQ(0, truncate(path.c_str(), 0)); }, HeartbeatCommand::None},
      {"rewritten longer", [&] { WriteFile(path, "restart\nand more\n"); },
       HeartbeatCommand::Restart},
      {"replaced",
       [&] {
         WriteFile(dir / "next", "die\n");
         ASSERT_EQ(0, rename((dir / "next").c_str(), path.c_str()));
       },
       HeartbeatCommand::Die},
      {"unchanged", [] {}, HeartbeatCommand::Die},
  };
  LinuxSystem system;
  for (const auto& cycle : kCycles) {
    SCOPED_TRACE(cycle.what);
    cycle.act();
    ASSERT_TRUE(system.HeartbeatStamp(path.c_str()));
    EXPECT_EQ(cycle.read, ParseFirstLine(system.ReadHeartbeatHead(path.c_str()).view()));
    system.Pause(0);
  }
}

// A program's usual atomic write: a new file renamed over the heartbeat. The
// file held from the cycle before is the old one, of the same owner: what the
// next read takes is the new one, by its device and inode.
TEST(HeartbeatFile, ACommandRenamedOverTheHeldFileIsRead) {
  TempDir dir;
  const std::string path = dir / "hb";
  WriteFile(path, "alive\n");
  LinuxSystem system;
  ASSERT_EQ(HeartbeatCommand::None, ParseFirstLine(system.ReadHeartbeatHead(path.c_str()).view()));
  auto held = system.HeartbeatStamp(path.c_str());
  ASSERT_TRUE(held);

  for (const char* command : {"die\n", "restart\n"}) {
    SCOPED_TRACE(command);
    WriteFile(dir / "next", command);
    ASSERT_EQ(0, rename((dir / "next").c_str(), path.c_str()));
    const auto stamp = system.HeartbeatStamp(path.c_str());
    ASSERT_TRUE(stamp);
    EXPECT_NE(held->inode, stamp->inode);
    EXPECT_EQ(ParseFirstLine(command),
              ParseFirstLine(system.ReadHeartbeatHead(path.c_str()).view()));
    held = stamp;
  }
}

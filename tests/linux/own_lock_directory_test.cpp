/*
 * Builds a tree of directories that differ in mode, kind and, as root, owner, then has
 * OpenOwnDirectory walk a path through it for each row of a table. A row tells whether a
 * descriptor must come back and which directory may appear on disk. The rows share the tree, so
 * what one makes stays for those after it.
 */
#include "linux/own_lock_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

using testing_support::Exists;
using testing_support::TempDir;
using testing_support::WriteFile;

// The way to the own lock: every directory on it, the start included, must
// keep other users out; a link is never followed; only the last one is made.
TEST(OpenOwnDirectory, WalksOnlyDirectoriesThatKeepOthersOutAndMakesOnlyTheLast) {
  TempDir dir;  // this user's, mode 0700
  const uid_t uid = geteuid();
  const auto makeDirectory = [&](const std::string& name, mode_t mode) {
    ASSERT_EQ(0, mkdir((dir / name).c_str(), 0700));
    // mkdir's mode is cut by the umask: under 022, 0775 would become 0755 and the group-writable
    // case would test nothing. chmod sets it exactly.
    ASSERT_EQ(0, chmod((dir / name).c_str(), mode));
  };
  makeDirectory("ok", 0755);
  makeDirectory("ok/inner", 0700);
  makeDirectory("group-writable", 0775);
  makeDirectory("sticky", 01777);
  // The target passes by itself, so a refusal can only come from the link.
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
    // The refusal comes first: the next row makes users/new, and the check for a directory wrongly
    // made needs it absent.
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
    // A refused walk must also leave nothing behind: for "ok/gone" both the descriptor and the
    // directory must be missing.
    EXPECT_EQ(c.opens, lstat((dir / c.made).c_str(), &made) == 0);
    if (c.opens) {
      EXPECT_EQ(static_cast<mode_t>(S_IFDIR | 0700), made.st_mode);
    }
  }
}

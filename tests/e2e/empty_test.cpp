// wdog-empty, the boot script's way to clear a heartbeat file: what it
// empties, what it refuses, and that a refusal changes nothing anywhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/test_support.h"

using e2e::Seconds;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

struct Result {
  int status;
  std::string said;
};

Result Empty(const std::vector<std::string>& args) {
  TempDir out;
  std::vector<std::string> argv = {WDOG_EMPTY_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  e2e::Process process(argv, out / "said");
  const int status = process.WaitExit(Seconds(10)).value_or(-1);
  return {status, process.Output()};
}

}  // namespace

TEST(WdogEmpty, EmptiesOnlyARegularFileOfOneLinkAndChangesNothingElse) {
  TempDir dir;
  WriteFile(dir / "victim", "precious\n");
  WriteFile(dir / "linked", "precious\n");
  WriteFile(dir / "hb", "die\n");
  ASSERT_EQ(0, symlink((dir / "linked").c_str(), (dir / "link").c_str()));
  ASSERT_EQ(0, symlink((dir / "made").c_str(), (dir / "dangling").c_str()));
  ASSERT_EQ(0, link((dir / "victim").c_str(), (dir / "second-name").c_str()));
  ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));
  ASSERT_EQ(0, mkdir((dir / "sub").c_str(), 0755));
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* said;  // a part of the line on standard error
  };
  const Case kCases[] = {
      {{dir / "hb"}, 0, ""},
      {{dir / "missing"}, 0, ""},  // nothing to clear, and nothing made
      {{dir / "link"}, 1, "refused"},
      {{dir / "dangling"}, 1, "refused"},
      {{dir / "second-name"}, 1, "refused"},
      {{dir / "fifo"}, 1, "refused"},  // never opened, so never blocks
      {{dir / "sub"}, 1, "refused"},
      {{dir / "no/hb"}, 1, "No such file or directory"},
      {{}, 2, "usage: wdog-empty HEARTBEAT"},
      {{dir / "hb", dir / "victim"}, 2, "usage: wdog-empty HEARTBEAT"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.empty() ? "no argument" : c.args[0]);
    const Result result = Empty(c.args);
    EXPECT_EQ(c.status, result.status) << result.said;
    if (*c.said == '\0') {
      EXPECT_EQ("", result.said);
    } else {
      EXPECT_NE(std::string::npos, result.said.find(c.said)) << result.said;
    }
  }
  EXPECT_EQ("", ReadFile(dir / "hb"));
  EXPECT_EQ("precious\n", ReadFile(dir / "victim"));
  EXPECT_EQ("precious\n", ReadFile(dir / "linked"));
  EXPECT_FALSE(Exists(dir / "missing"));
  EXPECT_FALSE(Exists(dir / "made"));
  EXPECT_FALSE(Exists(dir / "no"));
}

// Root clearing a file in the program's user's directory: whatever that user
// has put on the way leads root to no file of another.
TEST(WdogEmpty, RootIsLedToNoOtherFileByWhatTheProgramsUserPutOnTheWay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to stand beside another user";
  constexpr uid_t kUser = 65534;
  TempDir base;
  ASSERT_EQ(0, chmod(base.path().c_str(), 0755));
  ASSERT_EQ(0, mkdir((base / "root").c_str(), 0700));
  WriteFile(base / "root/hb", "precious\n");
  ASSERT_EQ(0, mkdir((base / "own").c_str(), 0755));
  ASSERT_EQ(0, chown((base / "own").c_str(), kUser, kUser));
  WriteFile(base / "own/hb", "die\n");
  ASSERT_EQ(0, chown((base / "own/hb").c_str(), kUser, kUser));
  // The user's links: to root's directory, absolute and relative, and to
  // root's file at the heartbeat's own name.
  const std::pair<std::string, std::string> kLinks[] = {
      {base / "root", base / "own/abs"},
      {"../root", base / "own/rel"},
      {base / "root/hb", base / "own/at-name"},
  };
  for (const auto& [target, path] : kLinks) {
    ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
    ASSERT_EQ(0, lchown(path.c_str(), kUser, kUser));
  }
  for (const std::string& path : {base / "own/abs/hb", base / "own/rel/hb", base / "own/at-name"}) {
    SCOPED_TRACE(path);
    const Result result = Empty({path});
    EXPECT_EQ(1, result.status) << result.said;
    EXPECT_NE(std::string::npos, result.said.find("refused")) << result.said;
  }
  EXPECT_EQ("precious\n", ReadFile(base / "root/hb"));

  // The user's own file in the user's directory is that user's to clear.
  EXPECT_EQ(0, Empty({base / "own/hb"}).status);
  EXPECT_EQ("", ReadFile(base / "own/hb"));
}

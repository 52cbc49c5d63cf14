/*
 * Puts an obstacle at the target name or the temporary name, calls ReplaceFile on an open
 * directory descriptor, then checks the text, type and mode of the result. Each case gets fresh
 * directories, and a file in the second one shows whether a write went through a link.
 */
#include "linux/replace_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/support/test_support.h"

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Whatever stands at the file's name or at its temporary name, the text
// lands in a new file of mode 0644 at the name, and no other file changes.
TEST(ReplaceFile, WritesANewFileWhateverStandsAtItsNames) {
  struct Case {
    const char* what;
    std::function<void(const TempDir& dir, const std::string& outside)> before;
  };
  // Must match the name ReplaceFile itself uses, such as f.1234.tmp in process 1234, or the
  // obstacles would stand where nothing looks.
  const std::string temporary = "f." + std::to_string(getpid()) + ".tmp";
  const Case kCases[] = {
      {"nothing", [](const TempDir&, const std::string&) {}},
      {"an old file",
       [](const TempDir& dir, const std::string&) { WriteFile(dir / "f", "old\n"); }},
      {"a link at the name",
       [](const TempDir& dir, const std::string& outside) {
         symlink(outside.c_str(), (dir / "f").c_str());
       }},
      {"a link at the temporary name",
       [&](const TempDir& dir, const std::string& outside) {
         symlink(outside.c_str(), (dir / temporary).c_str());
       }},
      {"a FIFO at the temporary name",
       [&](const TempDir& dir, const std::string&) { mkfifo((dir / temporary).c_str(), 0600); }},
  };
  // Under 077 a file created with 0644 comes out as 0600, so the mode check below fails if the
  // mode is left to the umask.
  const mode_t umaskBefore = umask(077);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    TempDir elsewhere;
    const std::string outside = elsewhere / "outside";
    WriteFile(outside, "untouched\n");
    c.before(dir, outside);
    const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ReplaceFile(fd, "f", "new\n", true));
    close(fd);
    EXPECT_EQ("new\n", ReadFile(dir / "f"));
    struct stat status {};
    // lstat does not follow a link left at the name, so one fails the regular file check.
    ASSERT_EQ(0, lstat((dir / "f").c_str(), &status));
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(0644u, status.st_mode & 07777);
    EXPECT_FALSE(Exists(dir / temporary));
    EXPECT_EQ("untouched\n", ReadFile(outside));
  }
  umask(umaskBefore);
}

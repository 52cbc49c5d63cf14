// The login name, looked up in a child: the same as the user database gives
// the watchdog itself, in the state the watchdog runs in (its descriptor
// limit raised from a starter's low one, its fork handlers installed).
#include "linux/login_name.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "linux/before_main.h"
#include "linux/start_command.h"

namespace {

// In a child started at a soft limit of 3, made to run as uid: whether
// LoginName gives expected.
bool GivesAs(uid_t uid, const std::string& expected) {
  const pid_t pid = fork();
  if (pid == 0) {
    close_range(3, ~0U, 0);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 3;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
    TakeStateFirst();
    PrepareCommandStarts();
    if (setuid(uid) != 0) _exit(3);
    _exit(LoginName() == expected ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Looked at in a child: a look here would leave the user database's state
// (an open file among it) to the children, which the watchdog starts without.
bool HasEntry(uid_t uid) {
  const pid_t pid = fork();
  if (pid == 0) _exit(getpwuid(uid) != nullptr ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(LoginName, IsTheUsersEntryOrEmptyInTheStateTheWatchdogRunsIn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run as other users";
  constexpr uid_t kWithoutEntry = 54321;
  if (HasEntry(kWithoutEntry)) GTEST_SKIP() << "uid 54321 has an entry here";
  struct Case {
    uid_t uid;
    const char* name;
  };
  const Case kCases[] = {{0, "root"}, {65534, "nobody"}, {kWithoutEntry, ""}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.uid);
    EXPECT_TRUE(GivesAs(c.uid, c.name));
  }
}

// Starting the real binary: refused and accepted command lines, the lock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "tests/e2e/harness.h"
#include "tests/support/test_support.h"

using e2e::Seconds;
using e2e::Watchdog;
using testing_support::TempDir;

namespace {

// The arguments, with HEARTBEAT standing for a file in dir.
std::vector<std::string> WithPaths(const std::vector<std::string>& args, const TempDir& dir) {
  std::vector<std::string> withPaths;
  for (const std::string& arg : args) withPaths.push_back(arg == "HEARTBEAT" ? dir / "hb" : arg);
  return withPaths;
}

}  // namespace

TEST(Startup, RefusesFewerThanThreeArgumentsAndTouchesNothing) {
  const std::vector<std::vector<std::string>> kCommandLines = {
      {}, {"--help"}, {"/bin/true"}, {"/bin/true", "HEARTBEAT"}};
  for (const auto& args : kCommandLines) {
    SCOPED_TRACE(testing::PrintToString(args));
    TempDir dir;
    Watchdog watchdog(dir.path(), WithPaths(args, dir));
    ASSERT_EQ(255, watchdog.WaitExit(Seconds(10)));
    EXPECT_EQ("Error: " + watchdog.executable() + " should not be run directly.\n",
              watchdog.Output());
    EXPECT_FALSE(testing_support::Exists(dir / "hb"));
  }
}

TEST(Startup, AcceptsThreeOrMoreArgumentsAsTheyAreAndIgnoresSigterm) {
  const std::vector<std::vector<std::string>> kCommandLines = {
      {"", "", ""}, {"-x", "--help", "-"}, {"/bin/false", "HEARTBEAT", "wdt-none", "extra", "-v"}};
  for (const auto& args : kCommandLines) {
    SCOPED_TRACE(testing::PrintToString(args));
    TempDir dir;
    Watchdog watchdog(dir.path(), WithPaths(args, dir));
    EXPECT_FALSE(watchdog.WaitExit(Seconds(1.5)));
    kill(watchdog.pid(), SIGTERM);
    EXPECT_FALSE(watchdog.WaitExit(Seconds(1.5)));
    EXPECT_EQ("", watchdog.Output());
    kill(watchdog.pid(), SIGKILL);
    EXPECT_EQ(128 + SIGKILL, watchdog.WaitExit(Seconds(5)));
  }
}

TEST(Startup, OneWatchdogPerExecutableName) {
  TempDir dir;
  const std::vector<std::string> args = {"/bin/false", dir / "hb", "wdt-none"};
  Watchdog first(dir.path(), args);
  ASSERT_TRUE(e2e::WaitFor(Seconds(10), [&] { return testing_support::Exists(first.LockPath()); }));
  EXPECT_EQ(
      std::to_string(first.pid()),
      testing_support::ReadFile(first.LockPath()).substr(0, std::to_string(first.pid()).size()));

  Watchdog second(first, {"/bin/true", dir / "other", "wdt-other"});
  EXPECT_EQ(0, second.WaitExit(Seconds(10)));
  EXPECT_EQ("", second.Output());

  Watchdog besides(dir.path(), args);  // another executable name
  EXPECT_FALSE(besides.WaitExit(Seconds(2)));
  EXPECT_FALSE(first.WaitExit(Seconds(0)));
}

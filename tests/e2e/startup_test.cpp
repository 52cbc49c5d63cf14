// Starting the real binary: refused and accepted command lines, the lock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/support/locks.h"
#include "tests/support/test_support.h"

using e2e::Seconds;
using e2e::Watchdog;
using e2e::Watched;
using testing_support::HoldsLock;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// The arguments, with HEARTBEAT standing for a file in dir.
std::vector<std::string> WithPaths(const std::vector<std::string>& args, const TempDir& dir) {
  std::vector<std::string> withPaths;
  // Only an argument that is exactly HEARTBEAT is replaced; everything else, the empty string
  // included, passes through unchanged.
  for (const std::string& arg : args) withPaths.push_back(arg == "HEARTBEAT" ? dir / "hb" : arg);
  return withPaths;
}

}  // namespace

TEST(Startup, RefusesFewerThanThreeArgumentsAndTouchesNothing) {
  // None, one, one and two arguments: every count below three.
  const std::vector<std::vector<std::string>> kCommandLines = {
      {}, {"--help"}, {"/bin/true"}, {"/bin/true", "HEARTBEAT"}};
  for (const auto& args : kCommandLines) {
    SCOPED_TRACE(testing::PrintToString(args));
    TempDir dir;
    Watchdog watchdog(dir.path(), WithPaths(args, dir));
    ASSERT_EQ(255, watchdog.WaitExit(Seconds(10)));
    // The whole output is compared, so one more line of any kind would fail the test.
    EXPECT_EQ("Error: " + watchdog.executable() + " should not be run directly.\n",
              watchdog.Output());
    // Only the last command line names this file, so it is the row in which a watchdog that
    // creates its heartbeat before counting its arguments would show.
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
    // A SIGTERM sent before the watchdog has set the signal to ignored would end it, so the test
    // waits for that first.
    ASSERT_TRUE(watchdog.WaitUntilIgnoring(SIGTERM)) << watchdog.Output();
    kill(watchdog.pid(), SIGTERM);
    EXPECT_FALSE(watchdog.WaitExit(Seconds(1.5)));
    EXPECT_EQ("", watchdog.OutputBesideTheRuntimeDirectory());
    kill(watchdog.pid(), SIGKILL);
    // SIGKILL cannot be ignored, so a status of 128 + 9 = 137 shows that the process was still
    // there to be killed and had not ended by itself.
    EXPECT_EQ(128 + SIGKILL, watchdog.WaitExit(Seconds(5)));
  }
}

TEST(Startup, OneWatchdogPerExecutableName) {
  TempDir dir;
  const std::vector<std::string> args = {"/bin/false", dir / "hb", "wdt-none"};
  Watchdog first(dir.path(), args);
  // Without this wait the second watchdog could win the lock, and the first would be the one to
  // leave.
  EXPECT_TRUE(
      e2e::WaitFor(e2e::kStartupLimit, [&] { return HoldsLock(first.pid(), first.LockPath()); }));

  // Runs under the first one's executable name but with other arguments, so the lock must go by
  // the name and not by what is watched.
  Watchdog second(first, {"/bin/true", dir / "other", "wdt-other"});
  EXPECT_EQ(0, second.WaitExit(Seconds(10)));
  EXPECT_EQ("", second.Output());

  Watchdog besides(dir.path(), args);  // another executable name
  EXPECT_FALSE(besides.WaitExit(Seconds(2)));
  EXPECT_FALSE(first.WaitExit(Seconds(0)));
}

// A lock file that no running watchdog holds locked is stale, whatever it
// holds; the framework alone would take some of them for a running watchdog
// (a live pid, "-1", garbage) or ignore the lock ("0").
TEST(Startup, LockThatNoRunningWatchdogHoldsIsTakenOverWhateverItHolds) {
  if (geteuid() != 0) GTEST_SKIP() << "plants files of another user";
  // Declared before the watchdogs, and so destroyed after them: the pid planted below stays that
  // of a live process throughout.
  testing_support::NamedChild reused(testing_support::UniqueName());
  TempDir dir;
  const std::string target = dir / "root-file";
  WriteFile(target, std::to_string(reused.pid()));
  struct Case {
    const char* what;
    std::function<void(const std::string& executable)> plant;
  };
  // The text is captured by value because the returned function runs later, when the argument of
  // this call is gone.
  const auto content = [](const std::string& text) {
    return [text](const std::string& executable) {
      const std::string lock = Watchdog::LockPathOf(executable);
      WriteFile(lock, text);
      chmod(lock.c_str(), 0600);
    };
  };
  const Case kCases[] = {
      {"a pid that passed to a live process", content(std::to_string(reused.pid()) + '\0')},
      {"-1", content("-1")},
      {"too large for a pid", content("99999999999999999999")},
      {"a pid and garbage", content("12abc")},
      {"0", content("0")},
      {"empty", content("")},
      {"garbage", content("garbage\n")},
      {"another user's file",
       [&](const std::string& executable) {
         content(std::to_string(reused.pid()))(executable);
         // A failed ASSERT here leaves only this lambda; the loop below goes on, with the test
         // marked as failed.
         ASSERT_EQ(0, chown(Watchdog::LockPathOf(executable).c_str(), 65534, 65534));
       }},
      {"another user's link to a file with a live pid",
       [&](const std::string& executable) {
         const std::string lock = Watchdog::LockPathOf(executable);
         ASSERT_EQ(0, symlink(target.c_str(), lock.c_str()));
         // lchown changes the owner of the link itself; chown would follow it and give away the
         // target instead.
         ASSERT_EQ(0, lchown(lock.c_str(), 65534, 65534));
       }},
      {"left by a watchdog ended with SIGKILL",
       [&](const std::string& executable) {
         e2e::Process killed({executable, "/bin/false", dir / "hb", "wdt-none"},
                             dir / "killed.out");
         // Killed any earlier, the process might not have made its lock file yet, and the row
         // would plant nothing.
         ASSERT_TRUE(e2e::WaitFor(Seconds(10), [&] {
           return HoldsLock(killed.pid(), Watchdog::LockPathOf(executable));
         }));
         killed.Kill();
       }},
  };
  // All watchdogs are started in one loop and checked in the next, so that their start-up times
  // overlap instead of adding up.
  std::vector<std::unique_ptr<Watchdog>> watchdogs;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each copy has its own lock path, so the rows do not compete; the file must be planted before
    // the watchdog starts.
    const std::string executable = e2e::CopyWatchdog(dir.path());
    c.plant(executable);
    watchdogs.push_back(std::make_unique<Watchdog>(
        executable, dir.path(), std::vector<std::string>{"/bin/false", dir / "hb", "wdt-none"}));
  }
  for (size_t i = 0; i < watchdogs.size(); ++i) {
    SCOPED_TRACE(kCases[i].what);
    const Watchdog& watchdog = *watchdogs[i];
    EXPECT_TRUE(e2e::WaitFor(e2e::kStartupLimit,
                             [&] { return HoldsLock(watchdog.pid(), watchdog.LockPath()); }));
    EXPECT_FALSE(watchdogs[i]->WaitExit(Seconds(0.5)));
  }
  // The link's target still holds the pid, so the takeover did not write through the link.
  EXPECT_EQ(std::to_string(reused.pid()), ReadFile(target));
}

// The framework warns on standard error about an argument that the locale
// cannot decode; with nobody reading that pipe any more, the watchdog must
// go on.
TEST(Startup, ClosedPipeOnStandardErrorDoesNotEndTheWatchdog) {
  TempDir dir;
  // The byte E9 opens a three-byte sequence in UTF-8; with nothing after it, the fourth argument
  // cannot be decoded.
  Watchdog watchdog(dir.path(), {"/bin/false", dir / "hb", "wdt-none", "\xE9"}, {"LC_ALL=C.UTF-8"},
                    [] {
                      int pipeEnds[2];
                      if (pipe(pipeEnds) != 0) _exit(126);
                      // With no read end left, a write to the pipe raises SIGPIPE, which by
                      // default ends the process, or fails with EPIPE where that signal is
                      // ignored.
                      close(pipeEnds[0]);
                      dup2(pipeEnds[1], 2);
                      close(pipeEnds[1]);
                    });
  // The message is evaluated only when the check fails, that is, when there is a status to
  // dereference.
  EXPECT_FALSE(watchdog.WaitExit(Seconds(3))) << "ended with " << *watchdog.WaitExit(Seconds(0));
}

// Under any locale, the three arguments reach the system as the bytes given:
// a path and a name that are valid UTF-8 and one that is not, side by side.
// The framework drops an argument that it cannot decode and shifts the next
// ones down; a fourth argument, never used, then became the watched name.
TEST(Startup, ArgumentsReachTheSystemAsTheirExactBytesUnderAnyLocale) {
  const std::vector<std::vector<std::string>> kLocales = {
      {"LC_ALL=C"}, {"LC_ALL=C.UTF-8"}, {"LC_ALL", "LC_CTYPE", "LANG"}};
  // Members are destroyed in reverse order: the watchdog goes first, and the directory that the
  // others use goes last.
  struct Run {
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<Watched> program;
    std::unique_ptr<testing_support::NamedChild> bystander;
    std::unique_ptr<Watchdog> watchdog;
  };
  std::vector<Run> runs;
  for (const auto& locale : kLocales) {
    Run run;
    run.dir = std::make_unique<TempDir>();
    // C3 A9 is one valid UTF-8 character, the E9 after the space is not valid, and the space would
    // split a path passed through a shell unquoted.
    const std::string place = *run.dir / "d\xC3\xA9 \xE9";
    std::filesystem::create_directories(place);
    run.program = std::make_unique<Watched>(
        place, Watched::Options{.heartbeat = place + "/hb\xE9", .nameStem = "wdt-\xE9"});
    // Written before the watchdog starts, so that the request is waiting at its first read and the
    // program need not be missing for long to be started.
    WriteFile(run.program->heartbeat, "restart\n");
    run.bystander = std::make_unique<testing_support::NamedChild>(testing_support::UniqueName());
    // The fourth argument names a live bystander: if the arguments shifted, the watchdog would
    // take that process for its program.
    run.watchdog = std::make_unique<Watchdog>(
        run.dir->path(),
        std::vector<std::string>{run.program->launcher, run.program->heartbeat, run.program->name,
                                 testing_support::CommandName(run.bystander->pid())},
        locale);
    runs.push_back(std::move(run));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(kLocales[i]));
    Run& run = runs[i];
    ASSERT_TRUE(e2e::WaitFor(Seconds(10), [&] { return run.program->Running().size() == 1; }));
    // The emptied file shows that the request was taken from the path with exactly these bytes.
    EXPECT_EQ("", ReadFile(run.program->heartbeat));
  }
  // Found under its name, so not started again once the absence limit passes.
  std::this_thread::sleep_for(std::chrono::seconds(22));
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(kLocales[i]));
    Run& run = runs[i];
    // A watchdog looking for a garbled name would have found nothing and started a second instance
    // by now.
    EXPECT_EQ(1u, run.program->Starts().size());
    EXPECT_TRUE(
        e2e::Alive(run.bystander->pid(), testing_support::CommandName(run.bystander->pid())));
    // Ending on this line shows that the heartbeat path is still read correctly after the long
    // wait.
    WriteFile(run.program->heartbeat, "die\n");
    EXPECT_EQ(0, run.watchdog->WaitExit(Seconds(10)));
  }
}

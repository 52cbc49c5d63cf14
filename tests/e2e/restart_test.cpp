// What the watchdog starts, and how: the restart command as one program, the
// state the started program gets, the pause after a termination.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/support/test_support.h"

using e2e::Seconds;
using e2e::Watchdog;
using e2e::Watched;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(Restart, CommandIsStartedAsOneProgramWithoutArgumentsWhateverItsPathHolds) {
  const char* const kDirectories[] = {
      "with space",   "with \"quote\"", "back\\slash",  "it's",
      "dollar $HOME", "latin-1 \xE9",   "\"unbalanced",
  };
  TempDir dir;
  std::vector<std::unique_ptr<Watched>> programs;
  std::vector<std::unique_ptr<Watchdog>> watchdogs;
  for (const char* launcherDir : kDirectories) {
    const std::string control = dir / ("c" + std::to_string(programs.size()));
    std::filesystem::create_directories(control);
    programs.push_back(std::make_unique<Watched>(
        control, Watched::Options{.launcherDir = control + "/" + launcherDir}));
    WriteFile(programs.back()->heartbeat, "restart\n");
    watchdogs.push_back(std::make_unique<Watchdog>(
        dir.path(), std::vector<std::string>{programs.back()->launcher, programs.back()->heartbeat,
                                             programs.back()->name}));
  }
  for (size_t i = 0; i < programs.size(); ++i) {
    SCOPED_TRACE(kDirectories[i]);
    EXPECT_TRUE(e2e::WaitFor(Seconds(10), [&] { return programs[i]->Running().size() == 1; }));
    EXPECT_EQ(std::vector<int>{0}, programs[i]->LauncherArguments());
    // The framework may warn that it cannot decode the Latin-1 byte; the
    // watchdog must not care.
    EXPECT_EQ(std::string::npos, watchdogs[i]->Output().find("execvp"));
  }
}

// The watchdog is started the way a careless starter would: SIGCHLD ignored,
// SIGCHLD and SIGUSR1 blocked, a descriptor without close-on-exec above the
// framework's sweep. The program must start clean all the same, the first
// one included, and the watchdog must take SIGCHLD back for itself (blocked,
// the framework would never free what it keeps for each child).
TEST(Restart, StartedProgramHasDefaultSignalsAndNoDescriptorOfTheWatchdog) {
  TempDir dir;
  Watched program(dir.path(), {.launch = Watched::Launch::Exec});
  // Only the exec: the shell empties its signal mask once it has run a
  // command of its own (the usual launcher's time stamp), which would hide
  // a mask that the watchdog passed on.
  WriteFile(program.launcher, "#!/bin/sh\nexec '" + program.control + "/" + program.name + "' '" +
                                  program.heartbeat + "' '" + program.control + "'\n");
  Watchdog watchdog(dir.path(), {program.launcher, program.heartbeat, program.name}, {}, [] {
    signal(SIGCHLD, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGCHLD);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    dup2(0, 1500);
  });
  ASSERT_TRUE(watchdog.WaitUntilLocked());
  // Before the first start, after which the framework's handler hides an
  // ignored SIGCHLD.
  EXPECT_FALSE(e2e::Ignores(watchdog.pid(), SIGCHLD));
  ASSERT_EQ("0000000000000200", e2e::StatusField(watchdog.pid(), "SigBlk"))
      << "SIGCHLD is blocked, or the watchdog was not started with SIGUSR1 blocked";
  WriteFile(program.heartbeat, "restart\n");
  ASSERT_TRUE(e2e::WaitFor(Seconds(10), [&] { return program.Running().size() == 1; }));
  const pid_t started = program.Running()[0];

  EXPECT_TRUE(e2e::Ignores(watchdog.pid(), SIGTERM));
  EXPECT_TRUE(e2e::Ignores(watchdog.pid(), SIGPIPE));
  EXPECT_FALSE(e2e::Ignores(started, SIGTERM));
  EXPECT_FALSE(e2e::Ignores(started, SIGPIPE));
  EXPECT_FALSE(e2e::Ignores(started, SIGCHLD));
  EXPECT_EQ("0000000000000000", e2e::StatusField(started, "SigBlk"));
  const std::vector<std::string> standard = {"0", "1", "2"};
  // The program opens its own files for a moment as it starts; what it was
  // given stays.
  EXPECT_TRUE(e2e::WaitFor(Seconds(3), [&] { return e2e::Descriptors(started) == standard; }))
      << ::testing::PrintToString(e2e::Descriptors(started));
  const std::vector<std::string> own = e2e::Descriptors(watchdog.pid());
  // The watchdog holds more (the lock among them), which the program must not;
  // the descriptor it was started with, it does not keep.
  EXPECT_GT(own.size(), standard.size());
  EXPECT_EQ(own.end(), std::find(own.begin(), own.end(), "1500"));
}

// A program that starts its own watchdog hands it a listening socket; the
// watchdog must not keep it, or no restarted instance could bind the port.
TEST(Restart, InheritedListeningSocketIsNotKeptSoTheNewInstanceBindsThePort) {
  std::string port;
  const int listener = e2e::ListenOnLoopback(port);
  ASSERT_GE(listener, 0);

  TempDir dir;
  Watched program(dir.path(), {.port = port});
  const pid_t old = program.StartDirectly();
  ASSERT_EQ(1u, program.BindFailures()) << "the test's socket holds the port";
  Watchdog watchdog(dir.path(), {program.launcher, program.heartbeat, program.name});
  ASSERT_TRUE(watchdog.WaitUntilLocked());
  close(listener);

  WriteFile(program.heartbeat, "restart\n");  // the old instance ignores it: killed after 50 s
  kill(old, SIGKILL);                         // ... or now, as it vanished
  ASSERT_TRUE(e2e::WaitFor(Seconds(15), [&] { return program.Pids().size() == 2; }));
  EXPECT_TRUE(e2e::WaitFor(Seconds(5), [&] { return program.Bound() == 1; }))
      << "the new instance could not bind port " << port;
}

// Started with its standard streams closed, the watchdog must not let its lock
// file become one of them: the program would write its output into the lock.
TEST(Restart, ClosedStandardStreamsBecomeDevNullForWatchdogAndProgram) {
  TempDir dir;
  Watched program(dir.path(), {.launch = Watched::Launch::Exec});
  WriteFile(program.heartbeat, "restart\n");
  Watchdog watchdog(dir.path(), {program.launcher, program.heartbeat, program.name}, {}, [] {
    close(0);
    close(1);
    close(2);
  });
  ASSERT_TRUE(e2e::WaitFor(Seconds(10), [&] { return program.Running().size() == 1; }));
  for (const pid_t pid : {watchdog.pid(), program.Running()[0]}) {
    SCOPED_TRACE(pid);
    for (const int fd : {0, 1, 2}) {
      EXPECT_EQ("/dev/null", std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" +
                                                           std::to_string(fd)));
    }
  }
}

// The framework's SIGCHLD handler cuts a plain sleep short whenever a child
// ends. Here the launcher, a child of the watchdog, stays until the hung
// program has been killed, and then ends inside the pause that follows.
TEST(Restart, ChildEndingDuringThePauseAfterATerminationDoesNotShortenIt) {
  TempDir dir;
  Watched program(dir.path(), {.launcherWaitsForRelease = true});
  WriteFile(program.heartbeat, "restart\n");
  Watchdog watchdog(dir.path(), {program.launcher, program.heartbeat, program.name});
  ASSERT_TRUE(e2e::WaitFor(Seconds(10), [&] { return program.Running().size() == 1; }));
  const pid_t first = program.Running()[0];
  program.Hang(first);

  const double killed = e2e::EndOf(first, Seconds(90));
  ASSERT_NE(0, killed) << "the hung program was not killed";
  program.Release();
  ASSERT_TRUE(e2e::WaitFor(Seconds(20), [&] { return program.Starts().size() == 2; }));
  ASSERT_FALSE(program.LauncherEnds().empty());
  const double launcherEnded = program.LauncherEnds()[0];
  const double restarted = program.Starts()[1];

  ASSERT_GT(launcherEnded, killed) << "the launcher did not end during the pause";
  ASSERT_LT(launcherEnded, restarted) << "the launcher did not end during the pause";
  EXPECT_GT(restarted - killed, 4.9);
}

// Users give the executable's file name, and the kernel shows only its first
// 15 bytes. Watched by its whole 20-byte name, a program is seen while it
// runs (the watchdog starts no copy in the 65 s it hangs), is killed once its
// heartbeat has aged, and is started once, with never two copies running.
TEST(Restart, ProgramWhoseFileNameIsLongerThanTheKernelKeepsIsSeenKilledAndStartedOnce) {
  TempDir dir;
  Watched program(dir.path(), {.nameLength = 20});
  ASSERT_EQ(20u, program.name.size());
  const pid_t hung = program.StartDirectly();
  program.Hang(hung);
  Watchdog watchdog(dir.path(), {program.launcher, program.heartbeat, program.name});
  const auto copies = [&] { return program.Running().size(); };

  EXPECT_FALSE(
      e2e::WaitFor(Seconds(60), [&] { return !program.Starts().empty() || copies() != 1; }))
      << "started while it ran: " << copies() << " copies";
  EXPECT_NE(0, e2e::EndOf(hung, Seconds(15))) << "the hung program was not killed";
  ASSERT_TRUE(e2e::WaitFor(Seconds(10), [&] { return program.Starts().size() == 1; }));
  ASSERT_TRUE(e2e::WaitFor(Seconds(5), [&] { return copies() == 1; }));
  // An instance that was not seen would be started again after about 20 s.
  EXPECT_FALSE(
      e2e::WaitFor(Seconds(25), [&] { return program.Starts().size() > 1 || copies() != 1; }))
      << program.Starts().size() << " starts, " << copies() << " copies";
}

// While the program is missing, a watchdog run by root waits for the kernel's
// process events. A thread that takes the name makes no process bear it, but
// the process it forks does, which only its fork tells: that process is the
// program found, and no second instance is started beside it (a restart while
// the name seems missing makes no kill pass).
TEST(Restart, ProcessForkedByAThreadOfTheNameIsFoundAndNoSecondInstanceIsStarted) {
  TempDir dir;
  Watched program(dir.path());
  Watchdog watchdog(dir.path(), {program.launcher, program.heartbeat, program.name});
  ASSERT_TRUE(watchdog.WaitUntilLocked());
  // The events' socket, the only one it holds, shows that the watch holds.
  const auto holdsSocket = [&] {
    for (const std::string& fd : e2e::Descriptors(watchdog.pid())) {
      std::error_code gone;
      const auto target = std::filesystem::read_symlink(
          "/proc/" + std::to_string(watchdog.pid()) + "/fd/" + fd, gone);
      if (target.string().rfind("socket:", 0) == 0) return true;
    }
    return false;
  };
  if (!e2e::WaitFor(Seconds(10), holdsSocket)) {
    GTEST_SKIP() << "no process events here: every cycle reads the whole table";
  }
  const auto cycles = [&] {
    return std::stol("0" + e2e::StatusField(watchdog.pid(), "voluntary_ctxt_switches"));
  };
  e2e::Process helper({THREAD_FORKS, program.name}, dir / "helper.out");
  const std::string tasks = "/proc/" + std::to_string(helper.pid()) + "/task";
  ASSERT_TRUE(e2e::WaitFor(Seconds(10), [&] {
    std::error_code gone;
    for (const auto& task : std::filesystem::directory_iterator(tasks, gone)) {
      if (ReadFile(task.path() / "comm") == program.name + "\n") return true;
    }
    return false;
  }));
  // The renaming is told; the scan that follows it finds no process of the
  // name, and the watch holds again. Each cycle sleeps once.
  const long renamed = cycles();
  ASSERT_TRUE(e2e::WaitFor(Seconds(10), [&] { return cycles() >= renamed + 3; }));
  ASSERT_TRUE(program.Starts().empty());
  ASSERT_EQ(0, kill(helper.pid(), SIGUSR1));
  pid_t child = 0;
  ASSERT_TRUE(e2e::WaitFor(Seconds(10), [&] {
    const auto bearers =
        e2e::Matching([&](pid_t pid) { return testing_support::CommandName(pid) == program.name; });
    child = bearers.empty() ? 0 : bearers[0];
    return child != 0;
  }));
  const std::string found = "\nprogram_pid=" + std::to_string(child) + "\n";
  // The restart would come some 20 s after the watchdog's start.
  e2e::WaitFor(Seconds(40), [&] {
    return !program.Starts().empty() ||
           ReadFile(watchdog.StatusPath()).find(found) != std::string::npos;
  });
  EXPECT_NE(std::string::npos, ReadFile(watchdog.StatusPath()).find(found))
      << ReadFile(watchdog.StatusPath());
  EXPECT_TRUE(program.Starts().empty()) << "an instance was started beside the forked one";
}

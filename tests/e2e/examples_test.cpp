// The shipped examples, copied as they are, under the real watchdog: the
// launcher on the sample program, and the health checker on a loopback HTTP
// server that never touches the heartbeat file.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/support/test_support.h"

using e2e::Cmdline;
using e2e::InstallExamples;
using e2e::Leftovers;
using e2e::Matching;
using e2e::Seconds;
using e2e::Watchdog;
using e2e::Watched;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

/// One line that the launcher wrote for a start.
struct Start {
  double time;
  pid_t pid;
  pid_t checker;      // 0 without a checker
  std::string cause;  // what the line says of the start's cause
};

std::vector<Start> Starts(const std::string& output) {
  static const std::regex kLine(
      R"(^(\S+) wdog-launch\[(\d+)\]: starting \S.*?(?:, checker (\d+))? \(([^()]*)\)$)");
  std::vector<Start> starts;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (!std::regex_match(line, match, kLine)) continue;
    std::tm local{};
    if (strptime(match[1].str().c_str(), "%Y-%m-%dT%H:%M:%S%z", &local) == nullptr) continue;
    const double time = static_cast<double>(timegm(&local) - local.tm_gmtoff);
    starts.push_back(
        {time, std::stoi(match[2]), match[3].matched ? std::stoi(match[3]) : 0, match[4].str()});
  }
  return starts;
}

double ChangeTime(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return 0;
  const auto seconds = [](const timespec& t) { return t.tv_sec + t.tv_nsec / 1e9; };
  return std::max(seconds(status.st_mtim), seconds(status.st_ctim));
}

}  // namespace

// Two starts: the first at once ("restart" on a file while nothing runs), the
// second after the program exits on a "restart". As root the launcher hands
// the program and its heartbeat file to nobody.
TEST(Examples, LauncherStartsTheProgramFromItsDirectoryAndLogsEachStart) {
  TempDir dir;
  const bool root = geteuid() == 0;
  const passwd* nobody = getpwnam("nobody");
  if (root && nobody == nullptr) GTEST_SKIP() << "there is no user nobody to drop to";
  // Reachable for the program's user: the directories, the binary, the files.
  chmod(dir.path().c_str(), 0755);
  const std::string control = dir / "control";
  std::filesystem::create_directory(control);
  chmod(control.c_str(), 0777);
  // The heartbeat in a directory of root's that nobody else may write, as
  // the unit's runtime directory is: the launcher hands the file over only
  // there.
  const std::string run = dir / "run";
  std::filesystem::create_directory(run);
  chmod(run.c_str(), 0755);
  Watched program(control, {.heartbeat = run + "/heartbeat"});
  const std::string binary = control + "/" + program.name;
  chmod(binary.c_str(), 0755);
  std::string settings = "PROGRAM=" + Quoted(binary) + "\nset -- " + Quoted(program.heartbeat) +
                         " " + Quoted(control) + "\n";
  if (root) settings += "RUN_AS=nobody\nHEARTBEAT=" + Quoted(program.heartbeat) + "\n";
  const std::string launcherDir = dir / "launcher";
  const std::string launcher = InstallExamples(launcherDir, settings);

  WriteFile(program.heartbeat, "restart\n");
  Watchdog watchdog(dir.path(), {launcher, program.heartbeat, program.name});
  std::vector<double> seen;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1));
    ASSERT_TRUE(e2e::WaitFor(Seconds(20), [&] { return program.Pids().size() > seen.size(); }))
        << watchdog.Output();
    seen.push_back(e2e::Now());
    const pid_t pid = program.Pids().back();
    EXPECT_EQ(launcherDir,
              std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd").string());
    if (root) {
      uid_t uid = 0;
      std::istringstream(e2e::StatusField(pid, "Uid")) >> uid;
      EXPECT_EQ(nobody->pw_uid, uid);
    }
    // The program can renew its file: as nobody only once the launcher gave it away.
    const double before = ChangeTime(program.heartbeat);
    EXPECT_TRUE(e2e::WaitFor(Seconds(3), [&] { return ChangeTime(program.heartbeat) > before; }));
    if (start == 0) {
      WriteFile(program.heartbeat, "restart\n");
      program.Exit(pid);
    }
  }

  const std::vector<Start> starts = Starts(watchdog.Output());
  ASSERT_EQ(2u, starts.size()) << watchdog.Output();
  for (size_t i = 0; i < starts.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1));
    EXPECT_EQ(program.Pids()[i], starts[i].pid);
    EXPECT_EQ(0, starts[i].checker);
    // Both asked for by a "restart" line, the first while nothing ran.
    // The line was written just before the cycle that read it: a second or
    // two old on a loaded or emulated machine.
    std::smatch cause;
    ASSERT_TRUE(std::regex_match(starts[i].cause, cause,
                                 std::regex("requested, heartbeat ([0-9]+) s old, start ([0-9]+)")))
        << starts[i].cause;
    EXPECT_LE(std::stoi(cause[1]), 5) << starts[i].cause;
    EXPECT_EQ(std::to_string(i + 1), cause[2].str());
    // Whole seconds in the line; the test sees a start within its poll.
    EXPECT_LE(starts[i].time, seen[i] + 1);
    EXPECT_GE(starts[i].time, seen[i] - 5);
  }
}

// The server answers for longer than a hang takes to be killed, then stops
// answering (SIGSTOP): it is killed about 65 s after the last good probe and
// started again, and the first instance's checker ends with it.
TEST(Examples, CheckerKeepsAnAnsweringServerAliveAndEndsWithOneThatStoppedAnswering) {
  if (std::system("command -v curl >/dev/null") != 0) GTEST_SKIP() << "curl is not installed";
  TempDir dir;
  const std::string name = testing_support::UniqueName();
  const std::string checker = dir / "wdog-check";
  Leftovers leftovers([&](pid_t pid) {
    return testing_support::CommandName(pid) == name ||
           Cmdline(pid).find(checker) != std::string::npos;
  });
  std::filesystem::copy_file(HTTP_SERVER, dir / name);
  std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
  const std::string heartbeat = dir / "heartbeat";
  std::string port;
  close(e2e::ListenOnLoopback(port));  // a free port, for the server to take
  ASSERT_FALSE(port.empty());
  const std::string launcher = InstallExamples(
      dir.path(), "PROGRAM=" + Quoted(dir / name) + "\nset -- " + port +
                      "\nHEARTBEAT=" + Quoted(heartbeat) +
                      "\nCHECK='curl -fsS -m 3 -o /dev/null http://127.0.0.1:" + port + "/'\n");
  WriteFile(heartbeat, "restart\n");
  Watchdog watchdog(dir.path(), {launcher, heartbeat, name});

  ASSERT_TRUE(e2e::WaitFor(Seconds(10), [&] { return Starts(watchdog.Output()).size() == 1; }))
      << watchdog.Output();
  const Start first = Starts(watchdog.Output())[0];
  ASSERT_NE(0, first.checker);
  EXPECT_NE(std::string::npos, Cmdline(first.checker).find(checker));
  // Past the 65 s after which a server without renewals would be killed.
  std::this_thread::sleep_for(std::chrono::seconds(80));
  ASSERT_TRUE(e2e::Alive(first.pid, name)) << watchdog.Output();
  ASSERT_EQ(1u, Starts(watchdog.Output()).size()) << watchdog.Output();
  // And the checker goes on renewing: a fresh change, not an age, which a
  // loaded machine stretches past any probe interval.
  const double looked = e2e::Now();
  EXPECT_TRUE(e2e::WaitFor(Seconds(30), [&] { return ChangeTime(heartbeat) >= looked; }))
      << "the heartbeat was last renewed " << looked - ChangeTime(heartbeat) << " s ago";

  kill(first.pid, SIGSTOP);
  // A probe under way may still have been answered.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double lastHeartbeat = ChangeTime(heartbeat);
  const double killed = e2e::EndOf(first.pid, Seconds(100));
  ASSERT_NE(0, killed) << "the server that stopped answering was not killed";
  EXPECT_GT(killed - lastHeartbeat, 63.0);
  EXPECT_LT(killed - lastHeartbeat, 80.0);

  ASSERT_TRUE(e2e::WaitFor(Seconds(20), [&] { return Starts(watchdog.Output()).size() == 2; }))
      << watchdog.Output();
  EXPECT_TRUE(e2e::WaitFor(Seconds(25), [&] { return !e2e::Alive(first.checker, "wdog-check"); }))
      << "the checker outlived its server";
  const Start second = Starts(watchdog.Output())[1];
  EXPECT_TRUE(e2e::Alive(second.pid, name));
  // The checkers alone, not the subshells that a checker forks for a moment.
  const auto isChecker = [&](pid_t pid) { return Cmdline(pid).find(checker) != std::string::npos; };
  EXPECT_EQ(std::vector<pid_t>{second.checker}, Matching([&](pid_t pid) {
              return isChecker(pid) && !isChecker(std::atoi(e2e::StatusField(pid, "PPid").c_str()));
            }));
  // The new instance answers and its checker renews the file.
  const double restarted = ChangeTime(heartbeat);
  EXPECT_TRUE(e2e::WaitFor(Seconds(15), [&] { return ChangeTime(heartbeat) > restarted; }));
}

// Run as root without RUN_AS, the checker renews the file as the owner of its
// directory, or not at all where others may write there: a link put in the
// file's place never makes root create or touch a file elsewhere.
TEST(Examples, CheckerNeverRenewsAsRootThroughALinkAnotherUserCouldHavePut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to stand beside another user";
  struct Case {
    const char* what;
    uid_t owner;    // of the heartbeat's directory
    mode_t mode;    // of that directory
    uid_t checker;  // the checker's user, or -1 for no checker
  };
  const Case kCases[] = {
      {"a directory of another user's", 65534, 0755, 65534},
      {"a directory of root's that anyone may write", 0, 01777, static_cast<uid_t>(-1)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    const std::string name = testing_support::UniqueName();
    const std::string checker = dir / "wdog-check";
    Leftovers leftovers([&](pid_t pid) {
      return testing_support::CommandName(pid) == name ||
             Cmdline(pid).find(checker) != std::string::npos;
    });
    std::filesystem::copy_file("/bin/sleep", dir / name);
    const std::string own = dir / "own";
    const std::string elsewhere = dir / "elsewhere";
    std::filesystem::create_directory(own);
    std::filesystem::create_directory(elsewhere);
    ASSERT_EQ(0, chown(own.c_str(), c.owner, c.owner));
    chmod(own.c_str(), c.mode);
    // The other user's move: the heartbeat is a link into root's directory.
    ASSERT_EQ(0, symlink((elsewhere + "/victim").c_str(), (own + "/heartbeat").c_str()));
    ASSERT_EQ(0, lchown((own + "/heartbeat").c_str(), 65534, 65534));
    const std::string launcher = InstallExamples(
        dir.path(), "PROGRAM=" + Quoted(dir / name) +
                        "\nset -- 60\nHEARTBEAT=" + Quoted(own + "/heartbeat") + "\nCHECK=true\n");

    e2e::Process launch({launcher}, dir / "launch.out");
    ASSERT_TRUE(e2e::WaitFor(Seconds(5), [&] { return Starts(launch.Output()).size() == 1; }))
        << launch.Output();
    const pid_t started = Starts(launch.Output())[0].checker;
    if (c.checker == static_cast<uid_t>(-1)) {
      EXPECT_EQ(0, started) << launch.Output();
    } else {
      ASSERT_NE(0, started) << launch.Output();
      // It probes at once and renews right after, once it runs as that user.
      EXPECT_TRUE(e2e::WaitFor(Seconds(3), [&] {
        return std::atoi(e2e::StatusField(started, "Uid").c_str()) == static_cast<int>(c.checker);
      }));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(testing_support::Exists(elsewhere + "/victim"));
  }
}

// A program whose main thread has ended while another runs on shows its
// leader as a zombie: the checker goes on renewing for it, and ends with it.
TEST(Examples, CheckerLivesAsLongAsAProgramWhoseMainThreadHasEnded) {
  TempDir dir;
  const std::string name = testing_support::UniqueName();
  InstallExamples(dir.path(), "");
  e2e::Process program({THREAD_OUTLIVES_MAIN, name}, dir / "program.out");
  ASSERT_TRUE(e2e::WaitFor(Seconds(5), [&] {
    return testing_support::ProcessState(program.pid()) == 'Z';
  })) << "its main thread did not end";
  const std::string heartbeat = dir / "heartbeat";
  WriteFile(heartbeat, "");
  const double before = ChangeTime(heartbeat);
  e2e::Process check({dir / "wdog-check", std::to_string(program.pid()), heartbeat, "true"},
                     dir / "check.out", {"CHECK_EVERY=1"});
  EXPECT_TRUE(e2e::WaitFor(Seconds(5), [&] { return ChangeTime(heartbeat) > before; }))
      << "not renewed for a program that still runs";
  EXPECT_TRUE(check.Running());
  program.Kill();
  EXPECT_TRUE(check.WaitExit(Seconds(5)).has_value()) << "the checker outlived its program";
}

// A checker SIGKILLed in its pause (which nothing can trap) leaves nothing
// of the pause running: what ran below it ends by itself, at once.
TEST(Examples, CheckerKilledInItsPauseLeavesNothingBehind) {
  TempDir dir;
  const std::string checker = dir / "wdog-check";
  // Longer than the whole test: only an end of its own shows.
  const std::string every = "600";
  Leftovers leftovers([&](pid_t pid) {
    const std::string command = Cmdline(pid);
    return command.find(checker) != std::string::npos ||
           command.find(" " + every + " ") != std::string::npos;
  });
  InstallExamples(dir.path(), "");
  const std::string heartbeat = dir / "heartbeat";
  WriteFile(heartbeat, "");
  // Checking this test's own process, which outlives it.
  e2e::Process check({checker, std::to_string(getpid()), heartbeat, "true"}, dir / "check.out",
                     {"CHECK_EVERY=" + every});
  const auto below = [](pid_t top) {
    std::vector<testing_support::Descendant> found;
    std::vector<pid_t> parents{top};
    for (const testing_support::Descendant& process : testing_support::Descendants()) {
      if (process.state == 'Z') continue;
      if (std::find(parents.begin(), parents.end(), process.parent) == parents.end()) continue;
      found.push_back(process);
      parents.push_back(process.pid);
    }
    return found;
  };
  // The pause is under way once a process below the checker holds its length.
  ASSERT_TRUE(e2e::WaitFor(Seconds(10), [&] {
    const auto running = below(check.pid());
    return std::any_of(running.begin(), running.end(), [&](const testing_support::Descendant& p) {
      return (p.command + " ").find(" " + every + " ") != std::string::npos;
    });
  })) << testing_support::Describe(below(check.pid()));
  check.Kill();
  // Whatever the checker started is this test's now, or gone.
  EXPECT_TRUE(e2e::WaitFor(Seconds(10), [&] { return below(getpid()).empty(); }))
      << "left running:\n"
      << testing_support::Describe(below(getpid()));
}

// A relative heartbeat path names a file in the directory that the watchdog
// runs in, as the watchdog's own argument does, though the launcher moves to
// its own directory: the checker renews that file and makes none beside the
// launcher, and the program is told the same file.
TEST(Examples, ARelativeHeartbeatIsTheFileInTheDirectoryTheWatchdogRunsIn) {
  struct Case {
    const char* what;
    std::string environment;  // WDOG_HEARTBEAT, "" for none
    std::string settings;     // HEARTBEAT in the settings, "" for none
  };
  const Case kCases[] = {
      {"from WDOG_HEARTBEAT", "hb", ""},
      {"from the settings", "", "HEARTBEAT=sub/hb\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string name = testing_support::UniqueName();
    const std::string checker = dir / "launcher/wdog-check";
    Leftovers leftovers([&](pid_t pid) {
      return testing_support::CommandName(pid) == name ||
             Cmdline(pid).find(checker) != std::string::npos;
    });
    const std::string work = dir / "work";
    std::filesystem::create_directories(work + "/sub");
    std::filesystem::copy_file("/bin/sleep", dir / name);
    const std::string relative = c.environment.empty() ? "sub/hb" : c.environment;
    WriteFile(work + "/" + relative, "");
    const double before = ChangeTime(work + "/" + relative);
    const std::string launcher =
        InstallExamples(dir / "launcher", "PROGRAM=" + Quoted(dir / name) + "\nset -- 60\n" +
                                              c.settings + +"CHECK=true\n");
    std::vector<std::string> env = {"CHECK_EVERY=1"};
    env.push_back(c.environment.empty() ? "WDOG_HEARTBEAT" : "WDOG_HEARTBEAT=" + c.environment);
    e2e::Process launch({launcher}, dir / "launch.out", env, [work] {
      if (chdir(work.c_str()) != 0) _exit(125);
    });
    ASSERT_TRUE(e2e::WaitFor(Seconds(5), [&] { return Starts(launch.Output()).size() == 1; }))
        << launch.Output();
    EXPECT_NE(0, Starts(launch.Output())[0].checker) << launch.Output();
    EXPECT_TRUE(e2e::WaitFor(Seconds(5), [&] {
      return ChangeTime(work + "/" + relative) > before;
    })) << "the file in the watchdog's directory was not renewed";
    EXPECT_FALSE(testing_support::Exists(dir / ("launcher/" + relative)));
    if (!c.environment.empty()) {
      const std::string environment =
          ReadFile("/proc/" + std::to_string(launch.pid()) + "/environ");
      EXPECT_NE(std::string::npos,
                environment.find("WDOG_HEARTBEAT=" + work + "/" + relative + '\0'))
          << "the program is not told the file the watchdog watches";
    }
  }

  // A working directory that has been removed has no name to take it from.
  TempDir dir;
  const std::string launcher = InstallExamples(dir / "launcher", "PROGRAM=/bin/true\nCHECK=true\n");
  const std::string gone = dir / "gone";
  std::filesystem::create_directory(gone);
  e2e::Process launch({launcher}, dir / "launch.out", {"WDOG_HEARTBEAT=hb"}, [gone] {
    if (chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0) _exit(125);
  });
  EXPECT_EQ(1, launch.WaitExit(Seconds(5)).value_or(-1)) << launch.Output();
  EXPECT_NE(std::string::npos, launch.Output().find("HEARTBEAT hb is relative")) << launch.Output();
}

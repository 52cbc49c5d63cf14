// What the watchdog tells of itself: the cause that each start is given, the
// status record it keeps, the conditions it says, and wdog-status reading
// records of live, dead and pid-reused watchdogs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/test_support.h"

using e2e::Seconds;
using e2e::StartTicks;
using e2e::Watchdog;
using e2e::Watched;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

using Record = std::multimap<std::string, std::string>;

/// The record's "key=value" lines; empty when there is no record.
Record RecordAt(const std::string& path) {
  Record record;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos)
      record.emplace(line.substr(0, equals), line.substr(equals + 1));
  }
  return record;
}

std::string Field(const Record& record, const std::string& key) {
  const auto found = record.find(key);
  return found == record.end() ? "" : found->second;
}

struct StatusRun {
  int status;
  std::string output;
};

/// wdog-status with args, its output and exit status.
StatusRun Status(const TempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{STATUS_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  e2e::Process status(argv, dir / ("status." + testing_support::UniqueName(6) + ".out"));
  return {status.WaitExit(Seconds(20)).value_or(-1), status.Output()};
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string NameOf(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

}  // namespace

// Absent at the watchdog's start, then vanished, then asked for by a
// "restart" line: each start reads its cause, the heartbeat's age and its
// number from its environment, and the record says the same after each.
TEST(Status, EachStartIsToldItsCauseAndTheRecordFollows) {
  if (const std::string why = e2e::NoRuntimeDirectory(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  Watched program(dir.path());
  Watchdog watchdog(dir.path(), {program.launcher, program.heartbeat, program.name});
  const std::string path = watchdog.StatusPath();
  ASSERT_TRUE(e2e::WaitFor(e2e::kStartupLimit, [&] { return !RecordAt(path).empty(); }))
      << watchdog.Output();
  EXPECT_EQ(std::to_string(watchdog.pid()), Field(RecordAt(path), "pid"));
  EXPECT_EQ(StartTicks(watchdog.pid()), Field(RecordAt(path), "pid_start"));
  EXPECT_EQ(program.name, Field(RecordAt(path), "name"));
  EXPECT_EQ("0", Field(RecordAt(path), "starts"));

  struct Step {
    const char* cause;
    std::function<void()> event;
  };
  const Step kSteps[] = {
      {"absent", [] {}},
      {"vanished", [&] { kill(program.Pids().back(), SIGKILL); }},
      {"requested",
       [&] {
         WriteFile(program.heartbeat, "restart\n");
         program.Exit(program.Pids().back());
       }},
  };
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    const Step& step = kSteps[i];
    SCOPED_TRACE(step.cause);
    step.event();
    // The file's last renewal before the start (none comes while the program
    // is absent or killed, until the new instance renews it), or, with no
    // file yet, the watchdog's start, from which it counts.
    struct stat heartbeat {};
    const double lastRenewal = stat(program.heartbeat.c_str(), &heartbeat) == 0
                                   ? heartbeat.st_mtim.tv_sec + heartbeat.st_mtim.tv_nsec / 1e9
                                   : std::stod(Field(RecordAt(path), "started"));
    ASSERT_TRUE(e2e::WaitFor(Seconds(60), [&] { return program.Pids().size() == i + 1; }))
        << watchdog.Output();
    ASSERT_EQ(i + 1, program.Causes().size());
    std::istringstream told(program.Causes().back());
    std::string cause;
    int age = -1;
    size_t number = 0;
    told >> cause >> age >> number;
    EXPECT_EQ(step.cause, cause) << program.Causes().back();
    EXPECT_EQ(i + 1, number);
    // The vanish and the absence are decided some 20 s after the program was
    // last seen (more than 15 s missing); the file was renewed until then, or
    // never (since start-up). The age told is the file's at the decision,
    // which the start's time in the record shows: a slow cycle (under an
    // emulator) moves both.
    if (i < 2) {
      EXPECT_GT(age, 14);
    } else {
      EXPECT_LE(age, 1);
    }
    // The record, once the new instance is seen.
    const std::string pid = std::to_string(program.Pids().back());
    ASSERT_TRUE(e2e::WaitFor(Seconds(10), [&] {
      return Field(RecordAt(path), "program_pid") == pid;
    })) << ReadFile(path);
    const Record record = RecordAt(path);
    EXPECT_EQ(std::to_string(i + 1), Field(record, "starts"));
    EXPECT_EQ(step.cause, Field(record, "last_cause"));
    EXPECT_EQ("1", Field(record, std::string("starts_") + step.cause));
    EXPECT_EQ(StartTicks(program.Pids().back()), Field(record, "program_start"));
    if (i < 2) {
      EXPECT_NEAR(std::stod(Field(record, "last_start")) - lastRenewal, age, 1.5);
    }
    // A renewal alone is written within 10 s of the last write.
    EXPECT_TRUE(e2e::WaitFor(Seconds(15), [&] {
      const std::string renewed = Field(RecordAt(path), "renewed");
      return !renewed.empty() && e2e::Now() - std::stod(renewed) < 12;
    })) << ReadFile(path);
  }
  // Whatever else the launcher's environment held is unchanged: no other
  // WDOG_ name, and the watchdog's own environment without them.
  EXPECT_EQ(std::string::npos,
            ReadFile("/proc/" + std::to_string(watchdog.pid()) + "/environ").find("WDOG_REASON="));
}

// A program that hangs: the start is told "hung" and the heartbeat's age,
// above the limit of 60 s.
TEST(Status, AHangIsToldHung) {
  if (const std::string why = e2e::NoRuntimeDirectory(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  Watched program(dir.path());
  program.StartDirectly();
  Watchdog watchdog(dir.path(), {program.launcher, program.heartbeat, program.name});
  ASSERT_TRUE(watchdog.WaitUntilLocked());
  program.Hang(program.Pids().back());
  ASSERT_TRUE(e2e::WaitFor(Seconds(120), [&] { return program.Causes().size() == 1; }))
      << watchdog.Output();
  std::istringstream told(program.Causes().back());
  std::string cause;
  int age = -1;
  size_t number = 0;
  told >> cause >> age >> number;
  EXPECT_EQ("hung", cause);
  EXPECT_GE(age, 61);
  EXPECT_LE(age, 70);
  EXPECT_EQ(1u, number);
  ASSERT_TRUE(e2e::WaitFor(
      Seconds(10), [&] { return Field(RecordAt(watchdog.StatusPath()), "last_cause") == "hung"; }));
}

// wdog-status against a watchdog that runs, one that was SIGKILLed, one
// whose pid now belongs to another process, and one that "die" ended.
TEST(Status, WdogStatusTellsLiveDeadReusedAndEndedWatchdogsApart) {
  if (const std::string why = e2e::NoRuntimeDirectory(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  Watched program(dir.path());
  program.StartDirectly();
  Watchdog watchdog(dir.path(), {program.launcher, program.heartbeat, program.name});
  const std::string name = NameOf(watchdog.executable());
  const std::string pid = std::to_string(program.Pids().back());
  ASSERT_TRUE(e2e::WaitFor(e2e::kStartupLimit, [&] {
    return Field(RecordAt(watchdog.StatusPath()), "program_pid") == pid;
  })) << watchdog.Output();

  StatusRun live = Status(dir, {name});
  EXPECT_EQ(0, live.status) << live.output;
  EXPECT_NE(std::string::npos, live.output.find("watching, program " + pid + " up "))
      << live.output;
  EXPECT_NE(std::string::npos, live.output.find(", 0 starts")) << live.output;
  live = Status(dir, {"--json", name});
  EXPECT_EQ(0, live.status);
  EXPECT_EQ(1u, Count(live.output, "\n")) << live.output;
  EXPECT_NE(std::string::npos,
            live.output.find("\"state\":\"watching\",\"pid\":" + std::to_string(watchdog.pid())))
      << live.output;
  EXPECT_NE(std::string::npos, live.output.find("\"program_pid\":" + pid)) << live.output;

  // A record whose pid is another live process's (this test's): not running.
  const std::string status = std::filesystem::path(watchdog.StatusPath()).parent_path();
  const std::string reused = "wdt-" + testing_support::UniqueName(8);
  const std::string reusedPath = status + "/" + reused + ".status";
  const std::string self = std::to_string(getpid());
  const std::string ticks = StartTicks(getpid());
  struct Cleanup {
    std::string path;
    ~Cleanup() { unlink(path.c_str()); }
  } cleanup{reusedPath};
  WriteFile(reusedPath, "pid=" + self + "\npid_start=" + std::to_string(std::stoull(ticks) + 1) +
                            "\nname=" + reused + "\nstarts=2\nlast_start=1\nlast_cause=hung\n");
  StatusRun gone = Status(dir, {reused});
  EXPECT_EQ(1, gone.status) << gone.output;
  EXPECT_NE(std::string::npos, gone.output.find("not running since ")) << gone.output;
  // The same pid with its true start time is a live one.
  WriteFile(reusedPath, "pid=" + self + "\npid_start=" + ticks + "\nname=" + reused + "\n");
  EXPECT_EQ(0, Status(dir, {reused}).status);

  kill(watchdog.pid(), SIGKILL);
  ASSERT_TRUE(watchdog.WaitExit(Seconds(10)));
  const StatusRun dead = Status(dir, {name});
  EXPECT_EQ(1, dead.status) << dead.output;
  EXPECT_NE(std::string::npos, dead.output.find("not running since ")) << dead.output;
  EXPECT_NE(std::string::npos,
            dead.output.find("(watchdog " + std::to_string(watchdog.pid()) + " gone)"))
      << dead.output;
  // Both together: the worst is said.
  EXPECT_EQ(1, Status(dir, {name, reused}).status);
  EXPECT_EQ(3, Status(dir, {"wdt-no-such-watchdog"}).status);

  Watchdog second(watchdog, {program.launcher, program.heartbeat, program.name});
  ASSERT_TRUE(e2e::WaitFor(e2e::kStartupLimit, [&] {
    return Field(RecordAt(watchdog.StatusPath()), "pid") == std::to_string(second.pid());
  }));
  WriteFile(program.heartbeat, "die\n");
  ASSERT_EQ(0, second.WaitExit(Seconds(10)).value_or(-1));
  const StatusRun ended = Status(dir, {name});
  EXPECT_EQ(3, ended.status) << ended.output;
  EXPECT_NE(std::string::npos, ended.output.find("(ended by \"die\")")) << ended.output;
}

// Each condition is said once on standard error, with the file and the
// reason, while it lasts (the watchdog restarts meanwhile), and is in the
// record.
TEST(Status, EachDegradedConditionIsSaidOnceAndRecorded) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a mount namespace and another user's files";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "there is no user nobody";
  struct Case {
    const char* what;
    // Sets the row up in dir; gives the heartbeat path.
    std::function<std::string(const std::string& dir)> setUp;
    // In the watchdog's child: its mounts.
    std::function<void(const std::string& dir)> inChild;
    std::string line;  // after "[Watchdog]: ", with the heartbeat path as %
    const char* condition;
  };
  const auto privateMounts = [] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      _exit(126);
    }
  };
  const Case kCases[] = {
      {"a heartbeat directory that cannot be written",
       [](const std::string& dir) {
         std::filesystem::create_directory(dir + "/ro");
         return dir + "/ro/heartbeat";
       },
       [&](const std::string& dir) {
         privateMounts();
         if (mount("tmpfs", (dir + "/ro").c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) _exit(126);
       },
       "heartbeat file % cannot be created: Read-only file system\n", "heartbeat-uncreatable"},
      {"another user's link to a file of root's",
       [&](const std::string& dir) {
         const std::string users = dir + "/users";
         std::filesystem::create_directory(users);
         WriteFile(dir + "/roots", "");
         symlink((dir + "/roots").c_str(), (users + "/heartbeat").c_str());
         lchown(users.c_str(), nobody->pw_uid, nobody->pw_gid);
         lchown((users + "/heartbeat").c_str(), nobody->pw_uid, nobody->pw_gid);
         return users + "/heartbeat";
       },
       {},
       "heartbeat file % refused: a directory or link on its path leads to another user's "
       "file\n",
       "heartbeat-refused"},
      {"no own lock", [](const std::string& dir) { return dir + "/heartbeat"; },
       [&](const std::string&) {
         privateMounts();
         // Others may write where the own lock would be.
         if (mount("tmpfs", "/run/wdog-locks", "tmpfs", 0, "size=64k,mode=0777") != 0) _exit(126);
       },
       "no own lock at /run/wdog-locks/%: a directory on its way is another user's, or others "
       "may write it\n",
       "no-own-lock"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    const std::string heartbeat = c.setUp(dir.path());
    // Nothing ever runs under the name: a start every 20 s or so.
    const std::string name = "wdt-" + testing_support::UniqueName(8);
    const std::string launcher = dir / "launch";
    WriteFile(launcher, "#!/bin/sh\necho start >> '" + dir / "starts" + "'\n");
    chmod(launcher.c_str(), 0755);
    const std::string path = dir.path();
    Watchdog watchdog(dir.path(), {launcher, heartbeat, name}, {},
                      c.inChild ? e2e::InChild([&] { c.inChild(path); }) : e2e::InChild());
    if (watchdog.WaitExit(Seconds(0.5)) == 126) GTEST_SKIP() << "no private mount here";
    // Two starts, about 21 s apart: a deadline far above that, for a loaded
    // machine.
    ASSERT_TRUE(e2e::WaitFor(Seconds(180),
                             [&] {
                               return testing_support::Exists(dir / "starts") &&
                                      ReadFile(dir / "starts") == "start\nstart\n";
                             }))
        << watchdog.Output()
        << (testing_support::Exists(dir / "starts") ? ReadFile(dir / "starts") : "");
    std::string line = "[Watchdog]: " + c.line;
    const std::string file = std::string(c.condition) == "no-own-lock"
                                 ? NameOf(watchdog.executable()) + "root"
                                 : heartbeat;
    line.replace(line.find('%'), 1, file);
    EXPECT_EQ(1u, Count(watchdog.Output(), line)) << watchdog.Output();
    // One line for each condition: nothing else is said.
    const Record record = RecordAt(watchdog.StatusPath());
    bool recorded = false;
    for (auto [at, end] = record.equal_range("degraded"); at != end; ++at) {
      recorded = recorded || at->second.rfind(std::string(c.condition) + " ", 0) == 0;
    }
    EXPECT_TRUE(recorded) << ReadFile(watchdog.StatusPath());
    EXPECT_EQ(Count(watchdog.Output(), "\n"), Count(ReadFile(watchdog.StatusPath()), "degraded="))
        << watchdog.Output();
  }
}

// Records that cannot be taken, beside a good one and one of a watchdog that
// has gone: each is a line (and a JSON object) of its own saying why, the
// good one is still told, and the answer is unknown (4), but 1 while a
// watchdog is known gone.
TEST(Status, EachUnreadableRecordIsALineOfItsOwnAndSpoilsNoOther) {
  if (const std::string why = e2e::NoRuntimeDirectory(); !why.empty()) GTEST_SKIP() << why;
  const passwd* nobody = getpwnam("nobody");
  TempDir dir;
  const std::string records = std::filesystem::path(Watchdog::StatusPathOf("x")).parent_path();
  std::filesystem::create_directories(records);
  const std::string stem = testing_support::UniqueName(8);
  std::vector<std::string> made;
  struct Cleanup {
    std::vector<std::string>& paths;
    ~Cleanup() {
      for (const std::string& path : paths) unlink(path.c_str());
    }
  } cleanup{made};
  const auto path = [&](const std::string& watchdog) {
    made.push_back(records + "/" + watchdog + ".status");
    return made.back();
  };
  const std::string live = "pid=" + std::to_string(getpid()) +
                           "\npid_start=" + StartTicks(getpid()) + "\nname=" + stem + "\n";
  WriteFile(path(stem + "-good"), live);
  struct Case {
    const char* watchdog;
    std::function<void(const std::string& path)> make;
    const char* why;
  };
  const Case kCases[] = {
      {"-garbage", [](const std::string& at) { WriteFile(at, "not a record at all\n"); },
       "not a status record"},
      {"-big", [&](const std::string& at) { WriteFile(at, live + std::string(64 * 1024, '\n')); },
       "larger than 64 KiB"},
      {"-link",
       [&](const std::string& at) {
         symlink((records + "/" + stem + "-good.status").c_str(), at.c_str());
       },
       "a symbolic link"},
      {"-fifo", [](const std::string& at) { mkfifo(at.c_str(), 0600); }, "not a regular file"},
      {"-hard",
       [&](const std::string& at) {
         const std::string other = path(stem + "-hard2");
         WriteFile(other, live);
         link(other.c_str(), at.c_str());
       },
       "a file of 2 links"},
      {"-others",
       [&](const std::string& at) {
         WriteFile(at, live);
         if (nobody != nullptr && geteuid() == 0) chown(at.c_str(), nobody->pw_uid, nobody->pw_gid);
       },
       nobody != nullptr && geteuid() == 0 ? "a file of uid " : nullptr},
  };
  std::vector<std::string> names = {stem + "-good"};
  for (const Case& c : kCases) {
    if (c.why == nullptr) continue;
    c.make(path(stem + c.watchdog));
    names.push_back(stem + c.watchdog);
  }
  const StatusRun run = Status(dir, names);
  EXPECT_EQ(4, run.status) << run.output;
  EXPECT_NE(std::string::npos, run.output.find(stem + " (" + stem + "-good, user ")) << run.output;
  const StatusRun json = Status(dir, [&] {
    std::vector<std::string> args = names;
    args.insert(args.begin(), "--json");
    return args;
  }());
  EXPECT_EQ(4, json.status) << json.output;
  EXPECT_EQ(names.size(), Count(json.output, "\n")) << json.output;
  for (const Case& c : kCases) {
    if (c.why == nullptr) continue;
    SCOPED_TRACE(c.watchdog);
    const std::string file = records + "/" + stem + c.watchdog + ".status";
    EXPECT_NE(std::string::npos, run.output.find(file + " (user ")) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("): cannot be read: " + std::string(c.why)))
        << run.output;
    EXPECT_NE(std::string::npos, json.output.find("{\"file\":\"" + file + "\",\"watchdog\":\"" +
                                                  stem + c.watchdog + "\",\"user\":"))
        << json.output;
  }
  EXPECT_NE(std::string::npos,
            json.output.find("\"state\":\"unreadable\",\"reason\":\"a file of 2 links\"}"))
      << json.output;
  // The good one alone: all watched; with one gone beside the bad: gone.
  EXPECT_EQ(0, Status(dir, {stem + "-good"}).status);
  WriteFile(path(stem + "-gone"), "pid=" + std::to_string(getpid()) + "\npid_start=1\nname=g\n");
  names.push_back(stem + "-gone");
  EXPECT_EQ(1, Status(dir, names).status);
}

// A heartbeat path through a file (ENOTDIR): "cannot be read" is said once
// on standard error and is in the record while it lasts (the watchdog
// restarts meanwhile), leaves the record when the path is mended, and is
// said again when it comes back.
TEST(Status, AnUnreadableHeartbeatIsSaidOnceClearedAndSaidAgain) {
  if (const std::string why = e2e::NoRuntimeDirectory(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string through = dir / "sub";
  const std::string heartbeat = through + "/heartbeat";
  WriteFile(through, "");
  const std::string name = testing_support::UniqueName(8);
  const std::string launcher = dir / "launch";
  WriteFile(launcher, "#!/bin/sh\necho start >> '" + dir / "starts" + "'\n");
  chmod(launcher.c_str(), 0755);
  Watchdog watchdog(dir.path(), {launcher, heartbeat, name});
  const std::string line =
      "[Watchdog]: heartbeat file " + heartbeat + " cannot be read: Not a directory\n";
  const auto recorded = [&] {
    return ReadFile(watchdog.StatusPath())
               .find("\ndegraded=heartbeat-unreadable Not a directory\n") != std::string::npos;
  };
  ASSERT_TRUE(e2e::WaitFor(e2e::kStartupLimit, recorded)) << watchdog.Output();
  // Nothing runs under the name: a start about 20 s on, many cycles later.
  ASSERT_TRUE(e2e::WaitFor(Seconds(120), [&] { return testing_support::Exists(dir / "starts"); }))
      << watchdog.Output();
  EXPECT_EQ(1u, Count(watchdog.Output(), line)) << watchdog.Output();
  EXPECT_TRUE(recorded());

  std::filesystem::remove(through);
  std::filesystem::create_directory(through);
  EXPECT_TRUE(e2e::WaitFor(Seconds(30), [&] { return !recorded(); }))
      << ReadFile(watchdog.StatusPath());
  EXPECT_EQ(1u, Count(watchdog.Output(), line)) << watchdog.Output();

  std::filesystem::remove_all(through);
  WriteFile(through, "");
  EXPECT_TRUE(e2e::WaitFor(Seconds(30), [&] { return Count(watchdog.Output(), line) == 2; }))
      << watchdog.Output();
  EXPECT_TRUE(e2e::WaitFor(Seconds(10), recorded)) << ReadFile(watchdog.StatusPath());
  // Nothing else was said but, at the start, that the file cannot be made.
  const std::string uncreatable =
      "[Watchdog]: heartbeat file " + heartbeat + " cannot be created: Not a directory\n";
  EXPECT_EQ(2 + Count(watchdog.Output(), uncreatable), Count(watchdog.Output(), "\n"))
      << watchdog.Output();
}

// A service's stop: noted while the watchdog runs (its pid, as the stop
// command is given it), marked on the record once the watchdog has gone,
// never while it runs, and not at all after an end that no stop noted.
TEST(Status, AStopNotedBeforeTheEndIsMarkedAfterItAndNothingElse) {
  if (const std::string why = e2e::NoRuntimeDirectory(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  Watched program(dir.path());
  program.StartDirectly();
  const auto watch = [&](Watchdog* previous) {
    return previous == nullptr
               ? std::make_unique<Watchdog>(
                     dir.path(),
                     std::vector<std::string>{program.launcher, program.heartbeat, program.name})
               : std::make_unique<Watchdog>(
                     *previous,
                     std::vector<std::string>{program.launcher, program.heartbeat, program.name});
  };
  std::unique_ptr<Watchdog> watchdog = watch(nullptr);
  const std::string name = NameOf(watchdog->executable());
  const auto recorded = [&](const Watchdog& w) {
    return e2e::WaitFor(e2e::kStartupLimit, [&] {
      return Field(RecordAt(w.StatusPath()), "pid") == std::to_string(w.pid());
    });
  };
  ASSERT_TRUE(recorded(*watchdog)) << watchdog->Output();
  const std::string pid = std::to_string(watchdog->pid());
  const std::string note =
      std::filesystem::path(watchdog->StatusPath()).replace_extension(".stopping");

  // Nothing noted: nothing to do. Not its watchdog's pid: refused.
  EXPECT_EQ(0, Status(dir, {"--stopped", name}).status);
  EXPECT_EQ(0, Status(dir, {"--stopping", name}).status);  // no pid: ended on its own
  EXPECT_FALSE(testing_support::Exists(note));
  EXPECT_EQ(4, Status(dir, {"--stopping", name, std::to_string(getpid())}).status);
  EXPECT_FALSE(testing_support::Exists(note));
  // Noted, but the watchdog still runs: refused, and the note is spent.
  EXPECT_EQ(0, Status(dir, {"--stopping", name, pid}).status);
  EXPECT_TRUE(testing_support::Exists(note));
  const StatusRun early = Status(dir, {"--stopped", name});
  EXPECT_EQ(4, early.status);
  EXPECT_NE(std::string::npos, early.output.find("still runs")) << early.output;
  EXPECT_FALSE(testing_support::Exists(note));
  EXPECT_EQ("", Field(RecordAt(watchdog->StatusPath()), "stopped"));

  // Noted, then ended (as a stop's SIGKILL): stopped.
  EXPECT_EQ(0, Status(dir, {"--stopping", name, pid}).status);
  kill(watchdog->pid(), SIGKILL);
  ASSERT_TRUE(watchdog->WaitExit(Seconds(10)));
  EXPECT_EQ(0, Status(dir, {"--stopped", name}).status);
  EXPECT_FALSE(testing_support::Exists(note));
  const StatusRun stopped = Status(dir, {name});
  EXPECT_EQ(3, stopped.status) << stopped.output;
  EXPECT_NE(std::string::npos, stopped.output.find("not running since ")) << stopped.output;
  EXPECT_NE(std::string::npos, stopped.output.find(" (stopped), ")) << stopped.output;
  EXPECT_NE(std::string::npos, Status(dir, {"--json", name}).output.find("\"state\":\"stopped\""));

  // A SIGKILL that no stop noted: gone, whatever runs after it.
  std::unique_ptr<Watchdog> second = watch(watchdog.get());
  ASSERT_TRUE(recorded(*second)) << second->Output();
  EXPECT_EQ(0, Status(dir, {"--stopping", name}).status);
  kill(second->pid(), SIGKILL);
  ASSERT_TRUE(second->WaitExit(Seconds(10)));
  EXPECT_EQ(0, Status(dir, {"--stopped", name}).status);
  EXPECT_EQ(1, Status(dir, {name}).status);
}

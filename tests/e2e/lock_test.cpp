// The single-instance lock under starts that race: whatever the interleaving,
// one watchdog runs per user and executable name.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/support/locks.h"
#include "tests/support/test_support.h"

using e2e::Process;
using e2e::Seconds;
using e2e::Watchdog;
using e2e::Watched;
using testing_support::HoldsLock;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::UniqueName;
using testing_support::WriteFile;

namespace {

// Run in the child, first: a mount namespace of its own whose mounts reach
// no other namespace. Making "/" private takes "/" to be a mount point, which
// it is not in a chroot; a mount there would show in the machine's own
// namespace, so the child ends with 126 instead.
void OwnMountNamespace() {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    _exit(126);
  }
}

// Why the tests that give a watchdog a mount namespace of its own cannot run
// here, or "".
std::string WhyNoOwnMountNamespace() {
  if (geteuid() != 0) return "mounts in a mount namespace of its own, which takes root";
  const pid_t child = fork();
  if (child == 0) {
    OwnMountNamespace();
    _exit(0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return "no mount namespace of its own can be kept apart here: \"/\" is no mount point (a "
           "chroot?) or mounts are not allowed";
  }
  return "";
}

// Why no other user can put anything at a lock path here, or "": in a
// chroot whose /dev is bound in without its mounts, /dev/shm is a plain
// directory of root's.
std::string WhyNoOtherUserInShm() {
  struct stat shm;
  if (stat("/dev/shm", &shm) != 0) return "there is no /dev/shm";
  if ((shm.st_mode & S_IWOTH) == 0) return "no other user may write /dev/shm here";
  return "";
}

// Run in the child: /run becomes an empty directory that cannot be written
// (in a mount namespace of its own), so that no own lock can be had and the
// path in /dev/shm alone decides, as for a user without a runtime directory.
void HideRun() {
  OwnMountNamespace();
  if (mount("none", "/run", "tmpfs", MS_RDONLY, "mode=0755") != 0) _exit(126);
}

// The two ways the lock is taken as root: with its own lock, and by the
// path alone.
struct Variant {
  const char* what;
  bool hideRun;
};
std::vector<Variant> Variants() {
  if (geteuid() != 0) return {{"as this user finds it", false}};
  if (!WhyNoOwnMountNamespace().empty()) return {{"with its own lock", false}};
  return {{"with its own lock", false}, {"by the path alone", true}};
}

// After the variants that ran have passed: the one that could not run here
// makes the test a skip, with the reason on screen.
void SkipWhatCouldNotRun() {
  if (geteuid() != 0) return;
  const std::string why = WhyNoOwnMountNamespace();
  if (!why.empty()) GTEST_SKIP() << "ran with its own lock only; by the path alone " << why;
}

// The argument vector that runs the watchdog under strace, slowed at the
// calls that the injections name (strace's "syscall:delay_enter=us[:when=n]")
// on its lock file alone. -D: the watchdog keeps the pid of the process
// started with it.
std::vector<std::string> Slowed(const std::string& executable, const std::vector<std::string>& args,
                                const std::string& calls,
                                const std::vector<std::string>& injections,
                                const std::string& log = "/dev/null") {
  std::vector<std::string> argv = {
      "/usr/bin/strace", "-D", "-qq", "-o", log, "-P", Watchdog::LockPathOf(executable), "-e",
      "trace=" + calls};
  for (const std::string& injection : injections) {
    argv.push_back("-e");
    argv.push_back("inject=" + injection);
  }
  argv.push_back(executable);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The entries of /dev/shm named after the executable, other than its lock.
std::vector<std::string> BesideTheLock(const std::string& executable) {
  const std::string name = std::filesystem::path(executable).filename().string();
  const std::string lock = std::filesystem::path(Watchdog::LockPathOf(executable)).filename();
  std::vector<std::string> others;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    const std::string other = entry.path().filename().string();
    if (other != lock && other.compare(0, name.size(), name) == 0) others.push_back(other);
  }
  return others;
}

void PlantStaleLock(const std::string& lock, pid_t livePid) {
  WriteFile(lock, std::to_string(livePid) + '\0');
  chmod(lock.c_str(), 0600);
}

// A group of starts of one executable: once all but one have ended, the one
// left must hold the lock file at the path (and its own lock, where it has
// one), and the others must have ended with status 0 and said nothing. Gives
// the one left.
Process* ExpectOneRuns(const std::vector<Process*>& starts, const std::string& executable,
                       const Variant& variant) {
  const std::string lock = Watchdog::LockPathOf(executable);
  const auto running = [&] {
    std::vector<Process*> left;
    for (Process* start : starts) {
      if (start->Running()) left.push_back(start);
    }
    return left;
  };
  EXPECT_TRUE(e2e::WaitFor(e2e::kStartupLimit, [&] { return running().size() <= 1; }));
  // The one left may still be inside its slowed lock-taking: the deciding
  // state is the file at the path locked by it and holding its pid.
  e2e::WaitFor(e2e::kStartupLimit, [&] {
    const std::vector<Process*> left = running();
    return left.size() == 1 && HoldsLock(left[0]->pid(), lock) &&
           ReadFile(lock) == std::to_string(left[0]->pid()) + '\0';
  });
  const std::vector<Process*> left = running();
  EXPECT_EQ(1u, left.size());
  if (left.size() != 1) return nullptr;
  EXPECT_TRUE(HoldsLock(left[0]->pid(), lock));
  const std::string own = Watchdog::OwnLockPathOf(executable);
  if (variant.hideRun) {
    EXPECT_FALSE(testing_support::Exists(own));
  } else if (geteuid() == 0) {
    EXPECT_TRUE(HoldsLock(left[0]->pid(), own));
  }
  EXPECT_EQ(std::to_string(left[0]->pid()) + '\0', ReadFile(lock));
  for (Process* start : starts) {
    if (start == left[0]) continue;
    EXPECT_EQ(0, start->WaitExit(Seconds(0)));
    EXPECT_EQ("", start->Output());
  }
  EXPECT_EQ(std::vector<std::string>{}, BesideTheLock(executable));
  return left[0];
}

}  // namespace

// One start of each pair is slowed at one kind of call on its lock file
// (strace's fault injection, for every such call), the other starts while the
// first is inside its lock-taking: before it looks, between creating and
// locking the file (past the wait for a fresh file and within it), between
// locking and writing its pid, and so on; on a stale lock, while it removes it.
// As root, with its own lock and by the path alone.
TEST(InstanceLock, TwoStartsRunOnceWhateverTheInterleaving) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  struct Case {
    const char* call;
    int delayMs;
    int secondAfterMs;
    bool stale;
  };
  const Case kCases[] = {
      {"openat", 1500, 500, false}, {"fcntl", 1500, 500, false},     {"fcntl", 600, 250, false},
      {"write", 1500, 500, false},  {"fsync", 1500, 500, false},     {"chmod", 1500, 500, false},
      {"openat", 1500, 500, true},  {"newfstatat", 1500, 500, true}, {"fcntl", 1500, 500, true},
      {"unlink", 1500, 500, true},  {"read", 1500, 500, true},
  };
  testing_support::NamedChild reused(UniqueName());
  TempDir dir;
  const std::vector<std::string> args = {"/bin/false", dir / "hb", "wdt-none"};
  struct Pair {
    std::string executable;
    std::unique_ptr<Process> slowed;
    std::unique_ptr<Watchdog> other;
  };
  const std::vector<Variant> variants = Variants();
  std::vector<Pair> pairs;
  for (const Variant& variant : variants) {
    const e2e::InChild inChild = variant.hideRun ? e2e::InChild(HideRun) : e2e::InChild();
    for (const Case& c : kCases) {
      Pair pair;
      pair.executable = e2e::CopyWatchdog(dir.path());
      if (c.stale) PlantStaleLock(Watchdog::LockPathOf(pair.executable), reused.pid());
      pair.slowed = std::make_unique<Process>(
          Slowed(pair.executable, args, c.call,
                 {std::string(c.call) + ":delay_enter=" + std::to_string(c.delayMs * 1000)}),
          dir / (UniqueName() + ".out"), e2e::WithoutLeakCheck(), inChild);
      std::this_thread::sleep_for(std::chrono::milliseconds(c.secondAfterMs));
      pair.other = std::make_unique<Watchdog>(pair.executable, dir.path(), args,
                                              std::vector<std::string>{}, inChild);
      pairs.push_back(std::move(pair));
    }
  }
  for (size_t i = 0; i < pairs.size(); ++i) {
    const Variant& variant = variants[i / std::size(kCases)];
    const Case& c = kCases[i % std::size(kCases)];
    SCOPED_TRACE(testing::Message() << variant.what << ": " << c.call << " slowed by " << c.delayMs
                                    << " ms" << (c.stale ? ", on a stale lock" : ""));
    ExpectOneRuns({pairs[i].slowed.get(), pairs[i].other.get()}, pairs[i].executable, variant);
  }
  SkipWhatCouldNotRun();
}

// The removal of a stale lock locks the file itself before it unlinks it: a
// start that found nobody holding the file, and is held up before it unlinks
// it, must leave it alone when another start has locked it and runs by then.
// Here the other start has just created the file and is stopped before it
// locks it, so that the first finds it empty and unlocked, past its wait for
// a fresh file. Each start is stopped (strace's injected SIGSTOP, after the
// call) where the interleaving needs it and let go by the test, so the race
// is met however slowly a loaded machine or an emulator runs either start.
// By the path alone: the own lock would decide first.
TEST(InstanceLock, ARemovalSlowedAfterItsLookLeavesTheFileThatAnotherStartLockedMeanwhile) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  const std::string noNamespace = WhyNoOwnMountNamespace();
  if (!noNamespace.empty()) GTEST_SKIP() << "hides /run: " << noNamespace;
  TempDir dir;
  const std::vector<std::string> args = {"/bin/false", dir / "hb", "wdt-none"};
  const std::string executable = e2e::CopyWatchdog(dir.path());
  const std::string lock = Watchdog::LockPathOf(executable);
  struct Cleanup {
    std::string lock;
    ~Cleanup() { unlink(lock.c_str()); }
  } cleanup{lock};
  // Stopped, as its trace says: a traced process shows the tracing stop of
  // every traced call in its state too.
  const auto stopped = [](const std::string& log) {
    return ReadFile(log).find("--- stopped by SIGSTOP ---") != std::string::npos;
  };
  // Its first open of the file finds none; the second is the framework's,
  // which creates it: stopped there, before it locks it.
  const std::string lockingLog = dir / "locking.strace";
  Process locking(Slowed(executable, args, "openat", {"openat:signal=SIGSTOP:when=2"}, lockingLog),
                  dir / "locking.out", e2e::WithoutLeakCheck(), HideRun);
  ASSERT_TRUE(e2e::WaitFor(e2e::kStartupLimit, [&] { return stopped(lockingLog); }));
  ASSERT_TRUE(testing_support::Exists(lock));
  // Its first open and fcntl on the file are the question who holds it; the
  // second open starts the removal's look, slowed 1.5 s, past the wait for a
  // fresh file; the second fcntl is the look's question, which finds nobody:
  // stopped there, before the removal's own lock.
  const std::string log = dir / "removing.strace";
  Process removing(
      Slowed(executable, args, "openat,fcntl",
             {"openat:delay_enter=1500000:when=2", "fcntl:signal=SIGSTOP:when=2"}, log),
      dir / "removing.out", e2e::WithoutLeakCheck(), HideRun);
  ASSERT_TRUE(e2e::WaitFor(e2e::kStartupLimit, [&] { return stopped(log); }));
  // The other start locks the file meanwhile; then the removal goes on.
  ASSERT_EQ(0, kill(locking.pid(), SIGCONT));
  EXPECT_TRUE(e2e::WaitFor(e2e::kStartupLimit, [&] { return HoldsLock(locking.pid(), lock); }));
  ASSERT_EQ(0, kill(removing.pid(), SIGCONT));
  const Process* left =
      ExpectOneRuns({&locking, &removing}, executable, {"by the path alone", true});
  EXPECT_EQ(&locking, left);
  // The interleaving took place: the removal's lock met the other start's.
  std::istringstream traced(ReadFile(log));
  bool met = false;
  for (std::string line; std::getline(traced, line);) {
    if (line.find("F_OFD_SETLK") != std::string::npos) {
      met = line.find("EAGAIN") != std::string::npos;
      break;
    }
  }
  EXPECT_TRUE(met) << ReadFile(log);
}

// Starts at once, of one executable: two or a burst, on no lock file or on a
// stale one whose pid now belongs to a live process. As root, with its own
// lock and by the path alone.
TEST(InstanceLock, StartsAtOnceRunOne) {
  struct Case {
    const char* what;
    int rounds;
    int starts;
    bool stale;
  };
  const Case kCases[] = {
      {"two at once on a stale lock", 8, 2, true},
      {"a burst", 3, 5, false},
      {"a burst on a stale lock", 3, 5, true},
  };
  testing_support::NamedChild reused(UniqueName());
  TempDir dir;
  const std::vector<std::string> args = {"/bin/false", dir / "hb", "wdt-none"};
  const std::vector<Variant> variants = Variants();
  for (const Case& c : kCases) {
    std::vector<std::string> executables;
    std::vector<std::unique_ptr<Watchdog>> watchdogs;
    for (size_t round = 0; round < c.rounds * variants.size(); ++round) {
      executables.push_back(e2e::CopyWatchdog(dir.path()));
      if (c.stale) PlantStaleLock(Watchdog::LockPathOf(executables.back()), reused.pid());
    }
    for (size_t round = 0; round < executables.size(); ++round) {
      const bool hideRun = variants[round / c.rounds].hideRun;
      for (int i = 0; i < c.starts; ++i) {
        watchdogs.push_back(std::make_unique<Watchdog>(
            executables[round], dir.path(), args, std::vector<std::string>{},
            hideRun ? e2e::InChild(HideRun) : e2e::InChild()));
      }
    }
    for (size_t round = 0; round < executables.size(); ++round) {
      const Variant& variant = variants[round / c.rounds];
      SCOPED_TRACE(testing::Message()
                   << c.what << ", " << variant.what << ", round " << round % c.rounds);
      std::vector<Process*> starts;
      for (int i = 0; i < c.starts; ++i) starts.push_back(watchdogs[round * c.starts + i].get());
      ExpectOneRuns(starts, executables[round], variant);
    }
  }
  SkipWhatCouldNotRun();
}

// Where the path in /dev/shm cannot be had (a read-only /dev/shm, in a mount
// namespace of its own), root's own lock still keeps a second watchdog out;
// where neither can be had, the watchdog runs without a lock.
TEST(InstanceLock, WithoutThePathItRunsOnItsOwnLockAndWithoutAnyLockWithoutOne) {
  const std::string noNamespace = WhyNoOwnMountNamespace();
  if (!noNamespace.empty()) GTEST_SKIP() << "makes /dev/shm read-only: " << noNamespace;
  TempDir dir;
  const std::vector<std::string> args = {"/bin/false", dir / "hb", "wdt-none"};
  const auto readOnlyShm = [](bool hideRun) {
    return [hideRun] {
      OwnMountNamespace();
      if (mount("none", "/dev/shm", "tmpfs", MS_RDONLY, nullptr) != 0 ||
          (hideRun && mount("none", "/run", "tmpfs", MS_RDONLY, "mode=0755") != 0)) {
        _exit(126);
      }
    };
  };
  Watchdog own(dir.path(), args, {}, readOnlyShm(false));
  ASSERT_TRUE(e2e::WaitFor(Seconds(10), [&] { return HoldsLock(own.pid(), own.OwnLockPath()); }));
  Watchdog second(own.executable(), dir.path(), args, {}, readOnlyShm(false));
  Watchdog none(dir.path(), args, {}, readOnlyShm(true));

  EXPECT_EQ(0, second.WaitExit(Seconds(10)));
  EXPECT_EQ("", second.Output());
  EXPECT_FALSE(own.WaitExit(Seconds(0)));
  EXPECT_FALSE(none.WaitExit(Seconds(1)));
  EXPECT_FALSE(testing_support::Exists(own.LockPath()));
  EXPECT_FALSE(testing_support::Exists(none.LockPath()));
  EXPECT_FALSE(testing_support::Exists(none.OwnLockPath()));
}

namespace {

constexpr uid_t kNobody = 65534;

// In a child of this process only: it becomes user uid for good.
bool Become(uid_t uid) {
  return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 &&
         setresuid(uid, uid, uid) == 0;
}

// Does what as user uid, in a child: what it makes is that user's, made with
// that user's rights. what makes system calls only.
void AsUser(uid_t uid, const std::function<bool()>& what) {
  const pid_t child = fork();
  if (child == 0) _exit(Become(uid) && what() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

bool MakeFile(const std::string& path, const std::string& content) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  const bool written =
      fd >= 0 && write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  if (fd >= 0) close(fd);
  return written;
}

// What user uid has put at a path, and what must be left as it was.
class Squat {
 public:
  Squat(std::string path, std::string dir, uid_t uid = kNobody)
      : m_path(std::move(path)), m_dir(std::move(dir)), m_uid(uid) {}
  ~Squat() {
    m_holders.clear();
    for (const auto& [fd, seen] : m_entries) close(fd);
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  Squat(const Squat&) = delete;
  Squat& operator=(const Squat&) = delete;

  const std::string& path() const { return m_path; }

  /// A file of the other user at the path, held with a record lock by a
  /// process of that user, as a watchdog of theirs holds its lock.
  void LockedFile() {
    const std::string path = m_path;
    const uid_t uid = m_uid;
    m_holders.push_back(std::make_unique<Process>(std::vector<std::string>{"/bin/sleep", "300"},
                                                  m_dir + "/" + UniqueName() + ".out",
                                                  std::vector<std::string>{}, [path, uid] {
                                                    struct flock whole = {};
                                                    whole.l_type = F_WRLCK;
                                                    whole.l_whence = SEEK_SET;
                                                    if (!Become(uid) || !MakeFile(path, "4242\n"))
                                                      _exit(126);
                                                    const int fd = open(path.c_str(), O_RDWR);
                                                    if (fd < 0 || fcntl(fd, F_SETLK, &whole) != 0)
                                                      _exit(126);
                                                  }));
    const pid_t holder = m_holders.back()->pid();
    ASSERT_TRUE(e2e::WaitFor(Seconds(10), [&] { return HoldsLock(holder, m_path); }));
    Remember();
  }
  void Make(const std::function<bool(const std::string&)>& make) {
    AsUser(m_uid, [&] { return make(m_path); });
    Remember();
  }
  /// The other user removes what is at the path.
  void Remove() {
    m_holders.clear();
    AsUser(m_uid, [&] { return remove(m_path.c_str()) == 0; });
  }

  /// Each entry made is still what it was when it was made, wherever it is
  /// now.
  void ExpectUntouched() const {
    for (const auto& [fd, seen] : m_entries) EXPECT_EQ(seen, Seen(fd));
  }

 private:
  void Remember() {
    const int fd = open(m_path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    m_entries.emplace_back(fd, Seen(fd));
  }
  // What a write into the entry or through it would change. Its link count
  // and change time are left out: a removal of its name changes them.
  static std::string Seen(int fd) {
    struct stat entry;
    if (fstat(fd, &entry) != 0) return "gone";
    std::ostringstream seen;
    seen << std::oct << entry.st_mode << std::dec << " uid " << entry.st_uid << " size "
         << entry.st_size << " modified " << entry.st_mtim.tv_sec << "." << entry.st_mtim.tv_nsec;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (S_ISREG(entry.st_mode)) seen << " holding " << testing::PrintToString(ReadFile(self));
    if (S_ISLNK(entry.st_mode)) {
      char target[4096];
      const ssize_t length = readlinkat(fd, "", target, sizeof target);
      seen << " to " << std::string(target, static_cast<size_t>(std::max<ssize_t>(length, 0)));
    }
    if (S_ISDIR(entry.st_mode)) {
      std::vector<std::string> names;
      for (const auto& name : std::filesystem::directory_iterator(self)) {
        names.push_back(name.path().filename().string());
      }
      std::sort(names.begin(), names.end());
      seen << " listing " << testing::PrintToString(names);
    }
    return seen.str();
  }

  std::string m_path;
  std::string m_dir;
  uid_t m_uid;
  std::vector<std::unique_ptr<Process>> m_holders;
  std::vector<std::pair<int, std::string>> m_entries;
};

}  // namespace

// Whatever another user puts at root's lock path, before the first root
// watchdog starts or between its start and a second one's, one root watchdog
// runs, and it is the first: it starts and restarts its program, one copy at
// a time. What that user made is neither written into nor through; root
// removes it only where it is no lock that a watchdog of that user could
// hold (a link, a FIFO, an unlocked file), as it removes a stale lock of its
// own. A root watchdog killed with SIGKILL leaves its own lock to the next.
TEST(InstanceLock, WhateverAnotherUserPutsAtRootsPathOneRootWatchdogRunsAndItIsTheFirst) {
  if (geteuid() != 0) GTEST_SKIP() << "plants entries of another user at root's path";
  const std::string noSquat = WhyNoOtherUserInShm();
  if (!noSquat.empty()) GTEST_SKIP() << noSquat;
  TempDir dir;
  const std::string rootsFile = dir / "roots-file";
  WriteFile(rootsFile, "1");
  chmod(rootsFile.c_str(), 0600);
  struct Case {
    const char* what;
    std::function<void(Squat&)> before;   // the first watchdog starts
    std::function<void(Squat&)> between;  // the second starts
    bool takenOver;                       // root removes it, and the first watchdog holds the path
  };
  const auto directory = [](Squat& squat) {
    squat.Make([](const std::string& path) { return mkdir(path.c_str(), 0755) == 0; });
  };
  const Case kCases[] = {
      {"an empty directory", directory, {}, false},
      {"a directory with a file in it",
       [](Squat& squat) {
         squat.Make([](const std::string& path) {
           return mkdir(path.c_str(), 0755) == 0 && MakeFile(path + "/inside", "x");
         });
       },
       {},
       false},
      {"a file locked with a record lock", [](Squat& squat) { squat.LockedFile(); }, {}, false},
      {"a locked file, removed before the second start", [](Squat& squat) { squat.LockedFile(); },
       [](Squat& squat) { squat.Remove(); }, false},
      {"a directory, replaced by a locked file before the second start", directory,
       [](Squat& squat) {
         squat.Remove();
         squat.LockedFile();
       },
       false},
      {"an unlocked file",
       [](Squat& squat) {
         squat.Make([](const std::string& path) { return MakeFile(path, "4242\n"); });
       },
       {},
       true},
      {"a FIFO",
       [](Squat& squat) {
         squat.Make([](const std::string& path) { return mkfifo(path.c_str(), 0666) == 0; });
       },
       {},
       true},
      {"a link to a file of root's",
       [&](Squat& squat) {
         squat.Make([&](const std::string& path) {
           return symlink(rootsFile.c_str(), path.c_str()) == 0;
         });
       },
       {},
       true},
  };
  struct Row {
    std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
    std::string executable;
    std::unique_ptr<Squat> squat;
    std::unique_ptr<Watched> program;
    std::vector<std::unique_ptr<Watchdog>> watchdogs;  // destroyed first
    std::vector<std::string> args() const {
      return {program->launcher, program->heartbeat, program->name};
    }
    Watchdog& Start() {
      watchdogs.push_back(std::make_unique<Watchdog>(executable, dir->path(), args()));
      return *watchdogs.back();
    }
  };
  std::vector<Row> rows(std::size(kCases));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(kCases[i].what);
    Row& row = rows[i];
    row.executable = e2e::CopyWatchdog(row.dir->path());
    row.squat = std::make_unique<Squat>(Watchdog::LockPathOf(row.executable), row.dir->path());
    row.program = std::make_unique<Watched>(row.dir->path());
    kCases[i].before(*row.squat);
  }
  for (Row& row : rows) row.Start();
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(kCases[i].what);
    const Watchdog& first = *rows[i].watchdogs[0];
    EXPECT_TRUE(e2e::WaitFor(e2e::kStartupLimit,
                             [&] { return HoldsLock(first.pid(), first.OwnLockPath()); }));
    // The own lock comes first: the change between the starts waits until
    // the first has met what is at the path, by holding it or by saying why
    // it cannot.
    if (kCases[i].takenOver) {
      EXPECT_TRUE(e2e::WaitFor(e2e::kStartupLimit,
                               [&] { return HoldsLock(first.pid(), first.LockPath()); }));
    } else {
      EXPECT_TRUE(e2e::WaitFor(e2e::kStartupLimit, [&] {
        return first.Output().find("incorrect owner") != std::string::npos;
      }));
    }
    if (kCases[i].between) kCases[i].between(*rows[i].squat);
  }
  for (Row& row : rows) row.Start();
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(kCases[i].what);
    Watchdog& first = *rows[i].watchdogs[0];
    Watchdog& second = *rows[i].watchdogs[1];
    EXPECT_EQ(0, second.WaitExit(e2e::kStartupLimit));
    EXPECT_EQ("", second.Output());
    EXPECT_FALSE(first.WaitExit(Seconds(0)));
    const std::string said = first.Output();
    if (kCases[i].takenOver) {
      EXPECT_TRUE(HoldsLock(first.pid(), first.LockPath()));
      EXPECT_EQ("", said);
    } else {
      EXPECT_FALSE(HoldsLock(first.pid(), first.LockPath()));
      // The framework says why, once.
      EXPECT_NE(std::string::npos, said.find("incorrect owner")) << said;
      EXPECT_EQ(said.find("incorrect owner"), said.rfind("incorrect owner")) << said;
    }
    WriteFile(rows[i].program->heartbeat, "restart\n");
  }
  // The first one supervises: it starts the program at once on request, and
  // again when it has vanished.
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(kCases[i].what);
    const Watched& program = *rows[i].program;
    ASSERT_TRUE(e2e::WaitFor(e2e::kStartupLimit, [&] { return program.Running().size() == 1; }));
    program.Exit(program.Running()[0]);
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(kCases[i].what);
    const Watched& program = *rows[i].program;
    EXPECT_TRUE(e2e::WaitFor(Seconds(40), [&] { return program.Starts().size() == 2; }));
    EXPECT_TRUE(e2e::WaitFor(Seconds(5), [&] { return program.Running().size() == 1; }));
    EXPECT_EQ(2u, program.Pids().size());
  }
  // Killed, it leaves its own lock to the next start, which keeps out the
  // one after.
  for (Row& row : rows) {
    row.watchdogs[0]->Kill();
    row.Start();
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(kCases[i].what);
    const Watchdog& next = *rows[i].watchdogs[2];
    EXPECT_TRUE(e2e::WaitFor(e2e::kStartupLimit,
                             [&] { return HoldsLock(next.pid(), next.OwnLockPath()); }));
    Watchdog& after = rows[i].Start();
    EXPECT_EQ(0, after.WaitExit(e2e::kStartupLimit));
    EXPECT_EQ("", after.Output());
    EXPECT_FALSE(rows[i].watchdogs[2]->WaitExit(Seconds(0)));
    rows[i].squat->ExpectUntouched();
  }
  EXPECT_EQ("1", ReadFile(rootsFile));
}

// An unprivileged watchdog takes its own lock in its user's runtime directory
// (/run/user/<uid>; here one of the test's, bound there in a mount namespace
// of the watchdog's) where that directory is the user's alone: another
// user's entry at its path in /dev/shm then keeps neither it from running nor
// a second one out. Without such a directory it takes no own lock.
TEST(InstanceLock, AUsersOwnRuntimeDirectoryKeepsASecondWatchdogOutWhateverIsAtItsPath) {
  if (geteuid() != 0) GTEST_SKIP() << "runs watchdogs as another user";
  const std::string noNamespace = WhyNoOwnMountNamespace();
  if (!noNamespace.empty()) GTEST_SKIP() << "binds a runtime directory: " << noNamespace;
  const std::string noSquat = WhyNoOtherUserInShm();
  if (!noSquat.empty()) GTEST_SKIP() << noSquat;
  constexpr uid_t kSquatter = 4242;
  const passwd* user = getpwuid(kNobody);
  ASSERT_NE(nullptr, user);
  const std::string login = user->pw_name;
  TempDir dir;
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0711));  // that user runs the watchdog from it
  struct Case {
    const char* what;
    mode_t runtimeMode;  // 0: no runtime directory
    bool ownLock;
  };
  const Case kCases[] = {
      {"its own runtime directory", 0700, true},
      {"a runtime directory that its group may write", 0770, false},
      {"no runtime directory", 0, false},
  };
  struct Row {
    std::string runUser;
    std::string executable;
    std::unique_ptr<Squat> squat;
    std::vector<std::unique_ptr<Watchdog>> watchdogs;
  };
  std::vector<Row> rows(std::size(kCases));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(kCases[i].what);
    Row& row = rows[i];
    row.runUser = dir / ("run-user-" + std::to_string(i));
    ASSERT_EQ(0, mkdir(row.runUser.c_str(), 0755));
    const std::string runtime = row.runUser + "/" + std::to_string(kNobody);
    if (kCases[i].runtimeMode != 0) {
      ASSERT_EQ(0, mkdir(runtime.c_str(), 0700));
      ASSERT_EQ(0, chmod(runtime.c_str(), kCases[i].runtimeMode));
      ASSERT_EQ(0, chown(runtime.c_str(), kNobody, kNobody));
    }
    row.executable = e2e::CopyWatchdog(dir.path());
    ASSERT_EQ(0, chmod(row.executable.c_str(), 0755));
    const std::string name = std::filesystem::path(row.executable).filename().string();
    row.squat = std::make_unique<Squat>("/dev/shm/" + name + login, dir.path(), kSquatter);
    row.squat->Make([](const std::string& path) { return mkdir(path.c_str(), 0755) == 0; });
  }
  const auto start = [&](Row& row) -> Watchdog& {
    const std::string runUser = row.runUser;
    row.watchdogs.push_back(std::make_unique<Watchdog>(
        row.executable, dir.path(), std::vector<std::string>{"/bin/false", dir / "hb", "wdt-none"},
        std::vector<std::string>{}, [runUser] {
          OwnMountNamespace();
          if (mount(runUser.c_str(), "/run/user", nullptr, MS_BIND, nullptr) != 0 ||
              !Become(kNobody)) {
            _exit(126);
          }
        }));
    return *row.watchdogs.back();
  };
  for (Row& row : rows) start(row);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(kCases[i].what);
    Row& row = rows[i];
    Watchdog& first = *row.watchdogs[0];
    const std::string name = std::filesystem::path(row.executable).filename().string();
    // Its /run/user/<uid>/wdog-locks/<name><login>, as this namespace sees it.
    const std::string ownLockHere =
        row.runUser + "/" + std::to_string(kNobody) + "/wdog-locks/" + name + login;
    EXPECT_EQ(kCases[i].ownLock, e2e::WaitFor(Seconds(kCases[i].ownLock ? 10 : 2),
                                              [&] { return HoldsLock(first.pid(), ownLockHere); }));
    EXPECT_EQ(kCases[i].ownLock, testing_support::Exists(ownLockHere));
    EXPECT_FALSE(first.WaitExit(Seconds(0)));
    if (!kCases[i].ownLock) continue;
    Watchdog& second = start(row);
    EXPECT_EQ(0, second.WaitExit(Seconds(10)));
    EXPECT_EQ("", second.Output());
    EXPECT_FALSE(row.watchdogs[0]->WaitExit(Seconds(0)));
    row.squat->ExpectUntouched();
  }
}

// The lock is named after the executable's file name as its bytes stand,
// under any locale: the framework drops a name that the locale cannot decode
// (and would then name the lock after the restart command), and writes
// others in another encoding.
TEST(InstanceLock, NamedAfterTheRawExecutableNameUnderAnyLocale) {
  struct Case {
    const char* suffix;
    const char* locale;
    const char* lockSuffix;
  };
  const Case kCases[] = {
      {"\xE9", "LC_ALL=C.UTF-8", "\xE9"},
      {"\xE9", "LC_ALL=C", "\xE9"},
      {"\xC3\xA9.v1", "LC_ALL=C.UTF-8", "\xC3\xA9"},
  };
  TempDir dir;
  std::vector<std::unique_ptr<Watchdog>> watchdogs;
  std::vector<std::string> locks;
  std::vector<std::string> ownLocks;  // named the same way
  std::vector<std::string> records;   // and so are the status records
  for (const Case& c : kCases) {
    const std::string copy = e2e::CopyWatchdog(dir.path());
    const std::string executable = copy + c.suffix;
    std::filesystem::rename(copy, executable);
    locks.push_back(Watchdog::LockPathOf(copy + c.lockSuffix));
    ownLocks.push_back(Watchdog::OwnLockPathOf(copy + c.lockSuffix));
    records.push_back(Watchdog::StatusPathOf(copy + c.lockSuffix));
    const std::string command = dir / testing_support::UniqueName();
    watchdogs.push_back(std::make_unique<Watchdog>(
        executable, dir.path(), std::vector<std::string>{command, dir / "hb", "wdt-none"},
        std::vector<std::string>{c.locale}));
  }
  for (size_t i = 0; i < watchdogs.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(std::string(kCases[i].suffix)) + " " + kCases[i].locale);
    EXPECT_TRUE(
        e2e::WaitFor(e2e::kStartupLimit, [&] { return HoldsLock(watchdogs[i]->pid(), locks[i]); }));
    EXPECT_FALSE(watchdogs[i]->WaitExit(Seconds(0)));
    if (geteuid() == 0) {
      EXPECT_TRUE(HoldsLock(watchdogs[i]->pid(), ownLocks[i]));
    }
    // Names that the harness does not know.
    unlink(locks[i].c_str());
    unlink(ownLocks[i].c_str());
  }
  // Each writes its record until it is killed.
  watchdogs.clear();
  for (const std::string& record : records) unlink(record.c_str());
}

#ifndef WATCHDOG_TESTS_E2E_HARNESS_H
#define WATCHDOG_TESTS_E2E_HARNESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using Seconds = std::chrono::duration<double>;

/// Seconds on the wall clock, the clock that the launchers' `date` stamps use.
double Now();

/// How long a test waits for a start-up to show (the lock taken, SIGTERM
/// ignored, an instance started directly): far longer than a start takes,
/// also under an emulator on a loaded machine; the wait ends once it shows.
inline constexpr Seconds kStartupLimit{30};

/// A process's start time as its stat line gives it (clock ticks since boot),
/// on the wall clock: exact to a tick, whatever the load did to the process
/// after its fork.
double WallOfBootTicks(double ticks);
/// When pid was started (forked), on the wall clock; 0 when it is not listed.
double StartOf(pid_t pid);
/// How long pid's main thread has so far been runnable, on a CPU or waiting
/// for one (/proc/PID/schedstat), in seconds. A watchdog sleeps through
/// nearly all of its life: this is what its work and a loaded machine have
/// added to its timings, and so the slack of a bound such as "at once"; 0
/// when it is not listed.
double RunnableTime(pid_t pid);

/// Polls pred every 50 ms until it holds (true) or limit has passed (false).
template <class Pred>
bool WaitFor(Seconds limit, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

/// Why a watchdog of this user keeps no status record and has no own lock
/// here, for a test that needs them to skip with: a user other than root
/// whose runtime directory /run/user/<uid> is missing (the login manager
/// makes it at login; su, or a chroot without one, does not); "" where it
/// exists.
std::string NoRuntimeDirectory();

/// The environment change that turns the sanitizer's leak check off, for a
/// watchdog that cannot give it what it needs at its exit: a tracer (the
/// check stops the world by tracing it), or no descriptor left (it opens
/// /proc/PID/task, and its fatal error, unable to open its log file either,
/// spins). Empty in a build without the sanitizer.
std::vector<std::string> WithoutLeakCheck();

/// A copy of the watchdog binary in dir under a unique file name (the lock is
/// per executable name); gives its path.
std::string CopyWatchdog(const std::string& dir);

/// Runs in the child between fork and exec, after its standard streams are
/// set: for a test that changes what the program starts with.
using InChild = std::function<void()>;

/// A program started by the test with stdin from /dev/null and stdout and
/// stderr into one file, held by a pidfd. The destructor SIGKILLs and
/// collects it if it runs.
class Process {
 public:
  /// env entries "NAME=value" set a variable, a bare "NAME" removes it.
  Process(const std::vector<std::string>& argv, const std::string& outputPath,
          const std::vector<std::string>& env = {}, const InChild& inChild = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return m_pid; }
  int pidfd() const { return m_pidfd; }
  /// The exit status once it has ended within limit; 128 + signal when a
  /// signal ended it.
  std::optional<int> WaitExit(Seconds limit);
  bool Running();
  /// SIGKILLs and collects it unless it has ended.
  void Kill();
  std::string Output() const;

 private:
  pid_t m_pid;
  int m_pidfd;
  std::string m_outputPath;
  std::optional<int> m_status;
};

/// A watchdog run from its own copy of the binary (see CopyWatchdog). The
/// destructor also removes the lock that a killed watchdog leaves behind, and
/// the file of its own lock.
class Watchdog : public Process {
 public:
  Watchdog(const std::string& dir, const std::vector<std::string>& args,
           const std::vector<std::string>& env = {}, const InChild& inChild = {});
  /// A second watchdog from the same executable as first.
  Watchdog(const Watchdog& first, const std::vector<std::string>& args);
  /// A watchdog from executable, a copy made by CopyWatchdog in dir.
  Watchdog(const std::string& executable, const std::string& dir,
           const std::vector<std::string>& args, const std::vector<std::string>& env = {},
           const InChild& inChild = {});
  ~Watchdog();
  const std::string& executable() const { return m_executable; }
  /// The single-instance lock: /dev/shm/<executable name><login name>.
  std::string LockPath() const { return LockPathOf(m_executable); }
  static std::string LockPathOf(const std::string& executable);
  /// Its own lock, which no other user can take: /run/wdog-locks/<executable
  /// name><login name> for root, under /run/user/<uid>/wdog-locks for others.
  std::string OwnLockPath() const { return OwnLockPathOf(m_executable); }
  static std::string OwnLockPathOf(const std::string& executable);
  /// Its status record: /run/wdog-status/<executable name>.status for root,
  /// under /run/user/<uid>/wdog-status for others.
  std::string StatusPath() const { return StatusPathOf(m_executable); }
  static std::string StatusPathOf(const std::string& executable);
  /// Its output without the one line that a user without a runtime
  /// directory gets at every start (see NoRuntimeDirectory): "no own lock at
  /// OwnLockPath(): No such file or directory". Where the directory exists,
  /// Output() itself.
  std::string OutputBesideTheRuntimeDirectory() const;
  /// Waits at most kStartupLimit until it holds its lock, as the kernel
  /// tells it (testing_support::HoldsLock).
  bool WaitUntilLocked() const;
  /// Waits at most kStartupLimit until it ignores signal.
  bool WaitUntilIgnoring(int signal) const;

 private:
  std::string m_executable;
};

/// A watched program: a copy of the sample program under a unique made-up
/// name, the launcher that the watchdog runs as its restart command, and a
/// control directory. The launcher stamps each start into the starts file.
/// The destructor SIGKILLs, by pid, every instance that still bears the name.
class Watched {
 public:
  enum class Launch {
    Background,  // the launcher starts the program and ends
    Exec,        // the launcher becomes the program
  };
  struct Options {
    std::string launcherDir{};  // "" for the control directory
    std::string heartbeat{};    // "" for <control>/heartbeat; "-" for none
    Launch launch = Launch::Background;
    double launcherDelay = 0;  // seconds before the launcher starts the program
    // A Background launcher stays until the test calls Release().
    bool launcherWaitsForRelease = false;
    std::string port{};  // a TCP port on 127.0.0.1 that each instance binds
    std::string nameStem = "wdt-";
    // The file name's length; the kernel shows at most its first 15 bytes.
    size_t nameLength = 15;
  };
  Watched(const std::string& dir, const Options& options);
  explicit Watched(const std::string& dir) : Watched(dir, Options()) {}
  ~Watched();
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

  const std::string name;
  const std::string control;
  const std::string heartbeat;
  std::string launcher;

  /// Starts an instance as a child of the test, not of a watchdog.
  pid_t StartDirectly();
  /// Pids of every instance started so far, in order of start.
  std::vector<pid_t> Pids() const;
  /// The instances that run now (not ended, still bearing the name).
  std::vector<pid_t> Running() const;
  /// When each launcher was started: its process's start time, which the
  /// watchdog's fork sets, on the wall clock (see WallOfBootTicks).
  std::vector<double> Starts() const;
  /// Wall-clock stamps (`date`) of the launchers' ends.
  std::vector<double> LauncherEnds() const;
  /// How many arguments the launcher got, at each start.
  std::vector<int> LauncherArguments() const;
  /// What each start was told: "WDOG_REASON WDOG_HEARTBEAT_AGE WDOG_STARTS",
  /// each empty when unset.
  std::vector<std::string> Causes() const;
  /// Each instance that could bind the port, and each that could not.
  size_t Bound() const;
  size_t BindFailures() const;
  /// Lets a launcher that waits for it end.
  void Release() const;
  void Hang(pid_t pid) const;
  void Exit(pid_t pid) const;

 private:
  std::string m_binary;
  std::string m_port;
};

/// The wall-clock time at which pid ended, exact to the event; 0 when it did
/// not end within limit (or was gone already).
double EndOf(pid_t pid, Seconds limit);

/// True when pid is listed with name (as the kernel shows it: its first 15
/// bytes) and has not ended.
bool Alive(pid_t pid, const std::string& name);

/// True when pid ignores signal (its SigIgn mask).
bool Ignores(pid_t pid, int signal);

/// A field of /proc/<pid>/status, such as "SigIgn" or "VmHWM"; "" when absent.
std::string StatusField(pid_t pid, const std::string& field);

/// The open descriptors of pid, by number, sorted as text.
std::vector<std::string> Descriptors(pid_t pid);

/// A TCP socket listening on 127.0.0.1 at a free port, without close-on-exec
/// (as a starter's socket that its children inherit); -1 when none could be
/// made. Sets port.
int ListenOnLoopback(std::string& port);

/// The command line of pid, its arguments joined by spaces; "" once it has gone.
std::string Cmdline(pid_t pid);

/// The 22nd field of /proc/<pid>/stat: the kernel's start time in ticks.
std::string StartTicks(pid_t pid);

/// Every process listed now that matches, but a zombie.
std::vector<pid_t> Matching(const std::function<bool(pid_t)>& matches);

/// Ends, by pid and pinned by a pidfd, what a test left running: each process
/// that matches and what runs below it (a checker's pause), until a few
/// rounds find none (a launcher under way when its watchdog went may still
/// start one). Declared before the watchdog, so that
/// it runs after the watchdog has gone. It collects what was given to it.
class Leftovers {
 public:
  explicit Leftovers(std::function<bool(pid_t)> matches);
  ~Leftovers();
  Leftovers(const Leftovers&) = delete;
  Leftovers& operator=(const Leftovers&) = delete;

 private:
  std::function<bool(pid_t)> m_matches;
};

/// Copies the example launcher and checker as they ship into dir, with the
/// launcher's settings beside them; gives the launcher's path.
std::string InstallExamples(const std::string& dir, const std::string& settings);

}  // namespace e2e

#endif

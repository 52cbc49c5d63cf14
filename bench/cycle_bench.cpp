// The cost of a supervision cycle's work (heartbeat status, lookup, first
// line), of the first-line read alone, the watchdog's memory, and its CPU
// while a termination waits on a process that outlives its signal.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/prctl.h>

#include "app/supervision_loop.h"
#include "bench/crowd.h"
#include "bench/floor_loop.h"
#include "core/first_line.h"
#include "linux/linux_system.h"
#include "linux/without_system.h"
#include "proc/find_process.h"
#include "proc/terminate.h"
#include "tests/support/command_in.h"
#include "tests/support/fake_system.h"

namespace {

constexpr long kTableSize = 2000;

class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/wdt-bench-XXXXXX";
    m_dir = mkdtemp(pattern);
  }
  ~Scratch() { std::system(("rm -rf '" + m_dir + "'").c_str()); }
  std::string File(const std::string& name, const std::string& content, off_t size = 0) const {
    const std::string path = m_dir + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    if (size > 0 && truncate(path.c_str(), size) != 0) std::abort();
    return path;
  }
  const std::string& dir() const { return m_dir; }

 private:
  std::string m_dir;
};

long StatusKiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  }
  return -1;
}

using testing_support::CommandIn;

// The work of one cycle, without its pause, on the system that holds the
// heartbeat file from cycle to cycle, as the loop's does.
void CycleWork(LinuxSystem& system, const char* heartbeat, const char* name) {
  benchmark::DoNotOptimize(system.HeartbeatStamp(heartbeat));
  benchmark::DoNotOptimize(FindProcess(name, FindFirst, system));
  benchmark::DoNotOptimize(CommandIn(system, heartbeat));
}

std::string TextOf(size_t size) {
  std::string text;
  while (text.size() < size) text += "alive " + std::to_string(text.size()) + "\n";
  text.resize(size);
  return text;
}

void BM_FirstLineRead(benchmark::State& state) {
  Scratch scratch;
  const long size = state.range(0);
  // Up to 1 MiB of ordinary lines; the 1 GiB file is sparse, all zeros.
  const std::string path =
      size <= (1L << 20) ? scratch.File("hb", TextOf(size)) : scratch.File("hb", "", size);
  LinuxSystem system;
  for (auto _ : state) benchmark::DoNotOptimize(CommandIn(system, path.c_str()));
}
BENCHMARK(BM_FirstLineRead)->Arg(0)->Arg(1L << 20)->Arg(1L << 30)->Unit(benchmark::kMicrosecond);

void BM_CycleWithHugeHeartbeat(benchmark::State& state) {
  bench::Crowd crowd(kTableSize);
  Scratch scratch;
  const std::string empty = scratch.File("empty", "");
  const std::string huge = scratch.File("huge", "", 1L << 30);
  const std::string name = bench::AbsentName();
  LinuxSystem hugeSystem;
  LinuxSystem emptySystem;
  bench::PacedAgainst(
      state, "empty", [&] { CycleWork(hugeSystem, huge.c_str(), name.c_str()); },
      [&] { CycleWork(emptySystem, empty.c_str(), name.c_str()); });
  state.counters["processes"] = bench::ProcessCount();
}
BENCHMARK(BM_CycleWithHugeHeartbeat)
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The least that a reader of the file by its whole path does, the kernel
// resolving it: the status, a look, the reopen through /proc/self/fd and one
// read of the head. What the heartbeat's part of a cycle cost before it was
// walked.
void KernelResolvedHead(const char* path) {
  struct stat status;
  benchmark::DoNotOptimize(stat(path, &status));
  const int look = open(path, O_PATH | O_CLOEXEC);
  if (look < 0) return;
  fstat(look, &status);
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", look);
  const int fd = open(proc, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  char head[kHeartbeatHeadMax];
  if (fd >= 0) benchmark::DoNotOptimize(read(fd, head, sizeof head));
  close(fd);
  close(look);
}

// The heartbeat's part of a steady cycle, its status and head taken through
// one LinuxSystem as the loop takes them, on a path of root's directories
// (arg 0: 0), through a directory of the program's user (1), and of 50
// directories, longer than PATH_MAX (2); the file renewed before each pass by
// a touch (arg 1: 0) or replaced by a rename, a new file each time (1).
// Against the kernel's resolution of the whole path (vs_kernel; for the long
// path, which the kernel refuses, the short path's), in 2000 passes each,
// alternated, warm: the medians.
void BM_HeartbeatPart(benchmark::State& state) {
  constexpr uid_t kUser = 65534;
  Scratch scratch;
  const std::string own = scratch.dir() + "/own";
  mkdir(own.c_str(), 0755);
  if (lchown(own.c_str(), kUser, kUser) != 0) std::abort();
  std::string dir = state.range(0) == 1 ? own : scratch.dir();
  int parent = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; state.range(0) == 2 && level < 50; ++level) {
    const std::string name(100, 'd');
    mkdirat(parent, name.c_str(), 0755);
    const int next = openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    close(parent);
    parent = next;
    dir += "/" + name;
  }
  const std::string path = dir + "/hb";
  const std::string reference = state.range(0) == 2 ? scratch.File("short", "") : path;
  const bool replaced = state.range(1) == 1;
  const uid_t owner = state.range(0) == 1 ? kUser : 0;
  const auto make = [&](const char* name) {
    close(openat(parent, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fchownat(parent, name, owner, owner, 0) != 0) std::abort();
  };
  make("hb");
  const auto renew = [&] {
    if (replaced) {
      make("next");
      renameat(parent, "next", parent, "hb");
    } else {
      utimensat(parent, "hb", nullptr, 0);
    }
  };
  LinuxSystem system;
  std::vector<double> ours;
  std::vector<double> kernel;
  for (auto _ : state) {
    for (int pass = 0; pass < 2000; ++pass) {
      renew();
      ours.push_back(bench::SecondsOf([&] {
        benchmark::DoNotOptimize(system.HeartbeatStamp(path.c_str()));
        benchmark::DoNotOptimize(system.ReadHeartbeatHead(path.c_str()));
      }));
      renew();
      kernel.push_back(bench::SecondsOf([&] { KernelResolvedHead(reference.c_str()); }));
    }
    state.SetIterationTime(bench::Median(ours));
  }
  if (!system.HeartbeatStamp(path.c_str())) state.SkipWithError("the file is not reached");
  state.counters["kernel_us"] = 1e6 * bench::Median(kernel);
  state.counters["vs_kernel"] = bench::Median(ours) / bench::Median(kernel);
  close(parent);
}
BENCHMARK(BM_HeartbeatPart)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// A supervision cycle's whole work, as the loop does it, in a steady state:
// the program runs (a process of the watched name), nothing is decided; among
// 2000 processes. Its heartbeat stays as it was (arg 0), or is renewed before
// each cycle (arg 1), which the status record then tells. The median is a
// cycle's cost, mean_us what it costs with the records' writes spread over. The pause is left
// out, and the file is fresh all along. 3000 cycles after 10 that settle the
// loop (the first ones find the program and take the file): the median.
class WithoutPauses : public testing_support::FakeSystem {
 public:
  explicit WithoutPauses(LinuxSystem& kernel) : FakeSystem(&kernel), m_kernel(kernel) {}
  // The clocks move on by each pause skipped, as they would between cycles;
  // the steady one only with renewals, which keep the file fresh.
  void Pause(long ms) override { m_skippedSeconds += ms / 1000; }
  time_t WallSeconds() override { return m_kernel.WallSeconds() + m_skippedSeconds; }
  int64_t SteadyNs() override {
    return m_kernel.SteadyNs() + (renewing ? m_skippedSeconds * kNsPerSecond : 0);
  }
  bool renewing = false;
  bool WriteStatus(const std::string& record) override {
    ++writes;
    return m_kernel.WriteStatus(record);
  }
  int writes = 0;

 private:
  LinuxSystem& m_kernel;
  time_t m_skippedSeconds = 0;
};

// Where a watchdog run by user keeps its own locks and its status record.
std::string RuntimeDirectory(uid_t user) {
  return user == 0 ? "/run/" : "/run/user/" + std::to_string(user) + "/";
}

void BM_SteadyCycle(benchmark::State& state) {
  bench::Crowd crowd(kTableSize);
  Scratch scratch;
  const std::string heartbeat = scratch.File("hb", "alive\n");
  const std::string name = "wdt-steady";
  const pid_t program = fork();
  if (program == 0) {
    prctl(PR_SET_NAME, name.c_str());
    for (;;) pause();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  LinuxSystem kernel;
  const std::string record = bench::AbsentName() + ".status";
  kernel.OpenStatusPlace(record);
  WithoutPauses system(kernel);
  system.renewing = state.range(0) == 1;
  const std::string command = "/nonexistent/wdt-steady-launch";
  SupervisionLoop loop(system, command, heartbeat, name);
  for (int i = 0; i < 10; ++i) loop.Cycle();
  std::vector<double> cycles;
  const int writesBefore = system.writes;
  for (auto _ : state) {
    for (int i = 0; i < 3000; ++i) {
      if (state.range(0) == 1) utimensat(AT_FDCWD, heartbeat.c_str(), nullptr, 0);
      cycles.push_back(bench::SecondsOf([&] { loop.Cycle(); }));
    }
    state.SetIterationTime(bench::Median(cycles));
  }
  double total = 0;
  for (const double cycle : cycles) total += cycle;
  state.counters["mean_us"] = 1e6 * total / static_cast<double>(cycles.size());
  state.counters["records"] = system.writes - writesBefore;
  unlink((RuntimeDirectory(geteuid()) + "wdog-status/" + record).c_str());
  if (!loop.watch().heldPid()) state.SkipWithError("the program is not held");
  state.counters["starts"] = static_cast<double>(system.started.size());
  state.counters["processes"] = bench::ProcessCount();
  kill(program, SIGKILL);
  waitpid(program, nullptr, 0);
}
BENCHMARK(BM_SteadyCycle)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Removes what a watchdog run from binary leaves when it is killed: its
// instance locks and its status record (which wdog-status would go on
// listing as a watchdog that has gone); run by this process's user, or by
// nobody.
void RemoveLeftovers(const std::string& binary, bool nobody = false) {
  const uid_t user = nobody ? 65534 : geteuid();
  const char* login = nobody ? "nobody" : getenv("USER");
  const std::string name = binary.substr(binary.rfind('/') + 1);
  const std::string lock = name + (login ? login : "root");
  unlink(("/dev/shm/" + lock).c_str());
  unlink((RuntimeDirectory(user) + "wdog-locks/" + lock).c_str());
  unlink((RuntimeDirectory(user) + "wdog-status/" + name + ".status").c_str());
}

// Growth of this process's memory over many cycles, after the first few have
// grown what a cycle needs.
void BM_MemoryOver1000Cycles(benchmark::State& state) {
  bench::Crowd crowd(kTableSize);
  Scratch scratch;
  const std::string heartbeat = scratch.File("hb", "alive\n");
  const std::string name = bench::AbsentName();
  LinuxSystem system;
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) CycleWork(system, heartbeat.c_str(), name.c_str());
    const long rssBefore = StatusKiB(getpid(), "VmRSS:");
    const long hwmBefore = StatusKiB(getpid(), "VmHWM:");
    for (int i = 0; i < 1000; ++i) CycleWork(system, heartbeat.c_str(), name.c_str());
    state.counters["rss_growth_KiB"] = StatusKiB(getpid(), "VmRSS:") - rssBefore;
    state.counters["hwm_growth_KiB"] = StatusKiB(getpid(), "VmHWM:") - hwmBefore;
  }
  state.counters["processes"] = bench::ProcessCount();
}
BENCHMARK(BM_MemoryOver1000Cycles)->Iterations(1)->Unit(benchmark::kSecond);

// The real watchdog at about 100 and 3000 processes, for 25 cycles with one
// restart (the watched name is absent, so it restarts after about 20 s and
// scans the table in every cycle, or where it has the process events, when
// one may have taken the name); its resident memory against the framework's
// console application that only sleeps (vs_sleeper).
void BM_WatchdogPeakMemory(benchmark::State& state) {
  bench::Crowd crowd(state.range(0));
  Scratch scratch;
  const std::string heartbeat = scratch.File("hb", "");
  const std::string launcher = scratch.File("launch", "#!/bin/sh\nexit 0\n");
  chmod(launcher.c_str(), 0700);
  const std::string binary = scratch.dir() + "/wdbench" + bench::AbsentName().substr(11);
  std::system(("cp '" WATCHDOG_BINARY "' '" + binary + "'").c_str());
  // The framework's floor, beside it all the while.
  const pid_t sleeper = fork();
  if (sleeper == 0) {
    execl(SLEEPER_BINARY, SLEEPER_BINARY, nullptr);
    _exit(127);
  }
  for (auto _ : state) {
    const pid_t watchdog = fork();
    if (watchdog == 0) {
      execl(binary.c_str(), binary.c_str(), launcher.c_str(), heartbeat.c_str(),
            bench::AbsentName().c_str(), nullptr);
      _exit(127);
    }
    for (int second = 0; second < 25; ++second) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      utimensat(AT_FDCWD, heartbeat.c_str(), nullptr, 0);
    }
    state.counters["VmHWM_KiB"] = StatusKiB(watchdog, "VmHWM:");
    state.counters["VmRSS_KiB"] = StatusKiB(watchdog, "VmRSS:");
    // Heap and stack, apart from the pages of the program and its libraries.
    state.counters["RssAnon_KiB"] = StatusKiB(watchdog, "RssAnon:");
    state.counters["RssFile_KiB"] = StatusKiB(watchdog, "RssFile:");
    state.counters["sleeper_VmRSS_KiB"] = StatusKiB(sleeper, "VmRSS:");
    state.counters["vs_sleeper"] =
        static_cast<double>(StatusKiB(watchdog, "VmRSS:")) / StatusKiB(sleeper, "VmRSS:");
    kill(watchdog, SIGKILL);
    waitpid(watchdog, nullptr, 0);
  }
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);
  RemoveLeftovers(binary);
  state.counters["processes"] = bench::ProcessCount();
}
BENCHMARK(BM_WatchdogPeakMemory)->Arg(100)->Arg(3000)->Iterations(1)->Unit(benchmark::kSecond);

// What pid has run, in nanoseconds, and how often it went to sleep of itself
// (once a cycle, at its pause).
struct Ran {
  double ns;
  double sleeps;
};
Ran RanOf(pid_t pid) {
  Ran ran{0, 0};
  std::ifstream(("/proc/" + std::to_string(pid) + "/schedstat")) >> ran.ns;
  ran.sleeps = static_cast<double>(StatusKiB(pid, "voluntary_ctxt_switches:"));
  return ran;
}

// The CPU of each cycle of one process: what it ran between one pause and
// the next, read often enough that a reading sees at most one pause.
class Cycles {
 public:
  explicit Cycles(pid_t pid) : m_pid(pid), m_last(RanOf(pid)) {}
  void Read() {
    const Ran now = RanOf(m_pid);
    if (now.sleeps == m_last.sleeps) return;
    m_ns.push_back((now.ns - m_last.ns) / (now.sleeps - m_last.sleeps));
    m_last = now;
  }
  double Median() const { return bench::Median(m_ns); }
  double Mean() const {
    double sum = 0;
    for (const double ns : m_ns) sum += ns;
    return sum / std::max<size_t>(1, m_ns.size());
  }
  size_t count() const { return m_ns.size(); }

 private:
  pid_t m_pid;
  Ran m_last;
  std::vector<double> m_ns;
};

// The highest CPU this process may run on, for the processes measured side
// by side, so that each of their wake-ups is had on the same virtual CPU.
int LastCpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  int last = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) last = cpu;
  }
  return last;
}

void KeepTo(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  sched_setaffinity(0, sizeof one, &one);
}

void KeepOff(int cpu) {
  cpu_set_t others;
  CPU_ZERO(&others);
  sched_getaffinity(0, sizeof others, &others);
  CPU_CLR(cpu, &others);
  if (CPU_COUNT(&others) > 0) sched_setaffinity(0, sizeof others, &others);
}

// A program started with args, kept to cpu.
pid_t StartOn(int cpu, const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    KeepTo(cpu);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// The real watchdog's steady cycle (its program runs, its heartbeat is
// fresh) against the floor loop, all running at once on one table and one
// CPU: the floor loop in a small program (this one, forked: vs_floor) and in
// the framework's console application (vs_framework_floor). A cycle's CPU,
// its wake-up included, is read per cycle over 40 s; the medians compare
// the steady cycles, and the means (mean_vs_floor) also count the status
// record's write, every 10 s while the heartbeat renews.
void BM_SteadyCycleVsFloor(benchmark::State& state) {
  bench::Crowd crowd(state.range(0));
  Scratch scratch;
  const std::string heartbeat = scratch.File("hb", "");
  const std::string launcher = scratch.File("launch", "#!/bin/sh\nexit 0\n");
  chmod(launcher.c_str(), 0700);
  const std::string binary = scratch.dir() + "/wdbench" + bench::AbsentName().substr(11);
  // WDOG_BINARY: another build of the watchdog, to set beside the same floor.
  const char* other = getenv("WDOG_BINARY");
  std::system(
      ("cp '" + std::string(other ? other : WATCHDOG_BINARY) + "' '" + binary + "'").c_str());
  std::string name;
  std::ifstream("/proc/" + std::to_string(crowd.pids().front()) + "/comm") >> name;
  const std::string watched = std::to_string(crowd.pids().front());
  const int cpu = LastCpu();
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  KeepOff(cpu);  // its reading every 20 ms, elsewhere where it can be
  for (auto _ : state) {
    // A third of a second apart, so that each wakes from an idle CPU, as a
    // watchdog does on its own; woken together, the first to run would pay
    // for the caches and the virtual CPU's wake-up for the others.
    const pid_t watchdog = StartOn(cpu, {binary, launcher, heartbeat, name});
    std::this_thread::sleep_for(std::chrono::milliseconds(333));
    const pid_t floor = fork();
    if (floor == 0) {
      KeepTo(cpu);
      bench::FloorLoop(heartbeat.c_str(), watched.c_str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(333));
    const pid_t frameworkFloor = StartOn(cpu, {FRAMEWORK_FLOOR_BINARY, heartbeat, watched});
    std::this_thread::sleep_for(std::chrono::seconds(3));  // past the first scan
    Cycles ours(watchdog);
    Cycles least(floor);
    Cycles framework(frameworkFloor);
    for (int tick = 1; tick <= 2000; ++tick) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ours.Read();
      least.Read();
      framework.Read();
      if (tick % 100 == 0) utimensat(AT_FDCWD, heartbeat.c_str(), nullptr, 0);
    }
    if (ours.count() == 0 || least.count() == 0 || framework.count() == 0) {
      state.SkipWithError("a process measured made no cycle (did one end at its start?)");
    } else {
      state.SetIterationTime(1e-9 * ours.Median());
      state.counters["floor_us"] = 1e-3 * least.Median();
      state.counters["framework_floor_us"] = 1e-3 * framework.Median();
      state.counters["vs_floor"] = ours.Median() / least.Median();
      state.counters["vs_framework_floor"] = ours.Median() / framework.Median();
      state.counters["framework_vs_floor"] = framework.Median() / least.Median();
      state.counters["mean_vs_floor"] = ours.Mean() / least.Mean();
      state.counters["cycles"] = static_cast<double>(ours.count());
      // What each holds resident in its steady state: on a virtual machine
      // what a wake-up costs grows with it.
      state.counters["rss_KiB"] = StatusKiB(watchdog, "VmRSS:");
      state.counters["floor_rss_KiB"] = StatusKiB(floor, "VmRSS:");
      state.counters["framework_floor_rss_KiB"] = StatusKiB(frameworkFloor, "VmRSS:");
    }
    for (const pid_t pid : {frameworkFloor, floor, watchdog}) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  sched_setaffinity(0, sizeof allowed, &allowed);
  RemoveLeftovers(binary);
  state.counters["processes"] = bench::ProcessCount();
}
BENCHMARK(BM_SteadyCycleVsFloor)
    ->Arg(100)
    ->Arg(3000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The real watchdog while its name is missing and its restart command fails
// (the 20 s before a restart, and a crash loop), run as root (arg 0) or as
// another user (arg 1, nobody), at about 2000 processes: its CPU over 40 s,
// two restarts among them. With WDOG_BEFORE naming another build, that one
// runs beside it, at the same time on the same table, for vs_before.
void BM_MissingStateCpu(benchmark::State& state) {
  constexpr uid_t kNobody = 65534;
  bench::Crowd crowd(kTableSize);
  Scratch scratch;
  chmod(scratch.dir().c_str(), 0755);
  const std::string heartbeat = scratch.File("hb", "");
  const std::string launcher = scratch.File("launch", "#!/bin/sh\nexit 1\n");
  chmod(launcher.c_str(), 0755);
  const uid_t user = state.range(0) == 1 ? kNobody : 0;
  const auto copy = [&](const char* from) {
    const std::string binary = scratch.dir() + "/wdbench" + bench::AbsentName().substr(11);
    std::system(("cp '" + std::string(from) + "' '" + binary + "'").c_str());
    return binary;
  };
  const auto start = [&](const std::string& binary) {
    const pid_t watchdog = fork();
    if (watchdog == 0) {
      if (user != 0 && (setgid(user) != 0 || setuid(user) != 0)) _exit(126);
      execl(binary.c_str(), binary.c_str(), launcher.c_str(), heartbeat.c_str(),
            bench::AbsentName().c_str(), nullptr);
      _exit(127);
    }
    return watchdog;
  };
  const char* before = getenv("WDOG_BEFORE");
  const std::string ours = copy(WATCHDOG_BINARY);
  const std::string theirs = before != nullptr ? copy(before) : "";
  const auto cpuNs = [](pid_t pid) {
    double ns = 0;
    std::ifstream(("/proc/" + std::to_string(pid) + "/schedstat")) >> ns;
    return ns;
  };
  for (auto _ : state) {
    const pid_t watchdog = start(ours);
    const pid_t other = before != nullptr ? start(theirs) : -1;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double oursBefore = cpuNs(watchdog);
    const double theirsBefore = other > 0 ? cpuNs(other) : 0;
    const double seconds =
        bench::SecondsOf([] { std::this_thread::sleep_for(std::chrono::seconds(40)); });
    const double oursUsPerS = 1e-3 * (cpuNs(watchdog) - oursBefore) / seconds;
    state.SetIterationTime(1e-6 * oursUsPerS);
    state.counters["us_per_s"] = oursUsPerS;
    if (other > 0) {
      const double theirsUsPerS = 1e-3 * (cpuNs(other) - theirsBefore) / seconds;
      state.counters["before_us_per_s"] = theirsUsPerS;
      state.counters["vs_before"] = oursUsPerS / theirsUsPerS;
      kill(other, SIGKILL);
      waitpid(other, nullptr, 0);
    }
    kill(watchdog, SIGKILL);
    waitpid(watchdog, nullptr, 0);
  }
  RemoveLeftovers(ours, user != 0);
  if (before != nullptr) RemoveLeftovers(theirs, user != 0);
  state.counters["processes"] = bench::ProcessCount();
}
BENCHMARK(BM_MissingStateCpu)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// A termination run without the right to kill its target waits out its bound.
// A process that outlives its SIGKILL (one in uninterruptible sleep, say):
// the signal counts as sent but never arrives, so the wait runs to its bound
// on the real process table with real pauses: the fake's pins over the
// running kernel.
void BM_TerminationWaitCpu(benchmark::State& state) {
  bench::Crowd crowd(kTableSize);
  const pid_t target = crowd.pids().back();
  ProcessEntry entry;
  LinuxSystem kernel;
  testing_support::FakeSystem system(&kernel);
  system.unkillable.push_back(target);
  if (!system.ReadEntry(target, entry)) {
    state.SkipWithError("the target is not listed");
    return;
  }
  for (auto _ : state) {
    rusage before{};
    rusage after{};
    getrusage(RUSAGE_SELF, &before);
    const double elapsed = bench::SecondsOf([&] { TerminateDVR(target, entry.name, system); });
    getrusage(RUSAGE_SELF, &after);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    const double cpu = seconds(after.ru_utime) - seconds(before.ru_utime) +
                       seconds(after.ru_stime) - seconds(before.ru_stime);
    state.SetIterationTime(elapsed);
    state.counters["cpu_percent"] = 100 * cpu / elapsed;
  }
  state.counters["processes"] = bench::ProcessCount();
}
BENCHMARK(BM_TerminationWaitCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

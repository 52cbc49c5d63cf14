// The cost of one lookup (FindProcess, FindFirst, a name that nobody bears)
// against the least any lookup must do, and against `pgrep -x`.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fstream>
#include <string>

#include "bench/crowd.h"
#include "core/first_line.h"
#include "linux/linux_system.h"
#include "linux/without_system.h"
#include "proc/find_process.h"
#include "proc/held_table.h"
#include "proc/program_watch.h"

extern char** environ;

namespace {

// The reference: open the listing, and per process one open, one read and one
// close of its stat file; the name between the first '(' and the last ')';
// nothing allocated.
long MinimalLookup(const char* name) {
  DIR* dir = opendir("/proc");
  const size_t nameLength = std::strlen(name);
  long found = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    char path[300];
    std::snprintf(path, sizeof path, "%s/stat", entry->d_name);
    const int fd = openat(dirfd(dir), path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char line[4096];
    const ssize_t length = read(fd, line, sizeof line);
    close(fd);
    if (length <= 0) continue;
    const char* open = static_cast<const char*>(std::memchr(line, '(', length));
    const char* shut = static_cast<const char*>(memrchr(line, ')', length));
    if (open == nullptr || shut == nullptr || shut < open) continue;
    if (static_cast<size_t>(shut - open - 1) == nameLength &&
        std::memcmp(open + 1, name, nameLength) == 0) {
      found = std::atol(line);
      break;
    }
  }
  closedir(dir);
  return found;
}

void Pgrep(const char* name) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"pgrep", "-x", name, nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "pgrep", &actions, nullptr, const_cast<char**>(argv), environ) == 0) {
    waitpid(pid, nullptr, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

void BM_Lookup(benchmark::State& state) {
  bench::Crowd crowd(state.range(0));
  const std::string name = bench::AbsentName();
  bench::PacedAgainst(
      state, "minimal", [&] { benchmark::DoNotOptimize(FindProcess(name.c_str(), FindFirst)); },
      [&] { benchmark::DoNotOptimize(MinimalLookup(name.c_str())); });
  state.counters["processes"] = bench::ProcessCount();
}
BENCHMARK(BM_Lookup)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(3000)
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The lookup of a watchdog that cannot have the kernel's process events (one
// run by another user than root), through the names held from lookup to
// lookup, against the minimal reader's full scan; the table's first read,
// which opens them, left out.
void BM_HeldLookup(benchmark::State& state) {
  bench::Crowd crowd(state.range(0));
  const std::string name = bench::AbsentName();
  LinuxSystem system;
  HeldTable table(system);
  ProcessTable snapshot;
  FindProcess(name.c_str(), snapshot, table);
  bench::PacedAgainst(
      state, "minimal",
      [&] { benchmark::DoNotOptimize(FindProcess(name.c_str(), snapshot, table)); },
      [&] { benchmark::DoNotOptimize(MinimalLookup(name.c_str())); });
  state.counters["held"] = static_cast<double>(table.held());
  state.counters["processes"] = bench::ProcessCount();
}
BENCHMARK(BM_HeldLookup)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(3000)
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Kilobytes of the kernel's slab (/proc/meminfo) in use now.
long SlabKiB() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  long kib = 0;
  while (meminfo >> key >> kib) {
    if (key == "Slab:") return kib;
    meminfo.ignore(64, '\n');
  }
  return 0;
}

// What the held names pin in the kernel: the slab's growth while a table
// holds them all (each read once), against the same table released; the
// least of the iterations, as other processes' allocations only add.
void BM_HeldNameKernelMemory(benchmark::State& state) {
  bench::Crowd crowd(state.range(0));
  const std::string name = bench::AbsentName();
  LinuxSystem system;
  ProcessTable snapshot;
  double least = 1e18;
  size_t held = 0;
  for (auto _ : state) {
    // A listing first, so that what it caches anyway is there before.
    bench::ProcessCount();
    const long before = SlabKiB();
    HeldTable table(system);
    FindProcess(name.c_str(), snapshot, table);
    held = table.held();
    const long holding = SlabKiB();
    table.Release();
    least = std::min(least, 1024.0 * static_cast<double>(holding - before) / held);
    state.SetIterationTime(1);
  }
  state.counters["kernel_bytes_per_name"] = least;
  state.counters["held"] = static_cast<double>(held);
  state.counters["processes"] = bench::ProcessCount();
}
BENCHMARK(BM_HeldNameKernelMemory)->Arg(2000)->Arg(3000)->Iterations(7)->UseManualTime();

void BM_LookupVsPgrep(benchmark::State& state) {
  bench::Crowd crowd(state.range(0));
  const std::string name = bench::AbsentName();
  bench::PacedAgainst(
      state, "pgrep", [&] { benchmark::DoNotOptimize(FindProcess(name.c_str(), FindFirst)); },
      [&] { Pgrep(name.c_str()); });
  state.counters["processes"] = bench::ProcessCount();
}
// A cycle's work while the program runs and renews its heartbeat: the status
// and head of the heartbeat file, and the program seen through the process
// held since the last cycle. Against the minimal reader's full scan.
void BM_SteadyCycle(benchmark::State& state) {
  bench::Crowd crowd(state.range(0));
  std::string name;
  std::ifstream("/proc/" + std::to_string(crowd.pids().front()) + "/comm") >> name;
  const std::string heartbeat = "/tmp/" + bench::AbsentName();
  std::ofstream(heartbeat) << "";
  LinuxSystem system;
  ProgramWatch watch(name, system);
  if (!watch.Running()) state.SkipWithError("the crowd is not seen");
  const std::string absent = bench::AbsentName();
  bench::PacedAgainst(
      state, "minimal",
      [&] {
        benchmark::DoNotOptimize(system.HeartbeatStamp(heartbeat.c_str()));
        benchmark::DoNotOptimize(watch.Running());
        benchmark::DoNotOptimize(
            ParseFirstLine(system.ReadHeartbeatHead(heartbeat.c_str()).view()));
      },
      [&] { benchmark::DoNotOptimize(MinimalLookup(absent.c_str())); });
  std::remove(heartbeat.c_str());
  state.counters["scans"] = static_cast<double>(watch.scans());
  state.counters["processes"] = bench::ProcessCount();
}
BENCHMARK(BM_SteadyCycle)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(3000)
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_LookupVsPgrep)
    ->Arg(2000)
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

#ifndef WATCHDOG_BENCH_CROWD_H
#define WATCHDOG_BENCH_CROWD_H

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace bench {

/// Sleeping processes, all under one made-up name, that bring the process
/// table to about `total` entries, and at least one; children of a holder
/// process, not of the caller. The destructor kills them by pid.
class Crowd {
 public:
  explicit Crowd(long total);
  ~Crowd();
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;
  const std::vector<pid_t>& pids() const { return m_pids; }

 private:
  pid_t m_holder = -1;
  std::vector<pid_t> m_pids;
};

/// Processes listed in /proc now.
long ProcessCount();

/// The pause between two measured operations: the watchdog runs once a
/// second, so its caches are as cold as this leaves them.
void Pace();

double Median(std::vector<double> values);

template <class F>
double SecondsOf(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// Times measured against reference, each once per iteration after a pause,
/// so both meet the same table and caches. The iteration time is measured's;
/// the counters <reference>_ms and vs_<reference> compare the medians, which
/// a single slow pass (another process's burst) does not sway.
template <class Measured, class Reference>
void PacedAgainst(benchmark::State& state, const char* reference, Measured&& measured,
                  Reference&& referenced) {
  std::vector<double> ours;
  std::vector<double> theirs;
  for (auto _ : state) {
    Pace();
    ours.push_back(SecondsOf(measured));
    Pace();
    theirs.push_back(SecondsOf(referenced));
    state.SetIterationTime(ours.back());
  }
  state.counters[std::string(reference) + "_ms"] = 1e3 * Median(theirs);
  state.counters[std::string("vs_") + reference] = Median(ours) / Median(theirs);
}

/// A made-up name that no process bears.
std::string AbsentName();

}  // namespace bench

#endif

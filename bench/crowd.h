#ifndef WATCHDOG_BENCH_CROWD_H
#define WATCHDOG_BENCH_CROWD_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace bench {

/// Sleeping children, all under one made-up name, that bring the process
/// table to about `total` entries. The destructor kills them by pid.
class Crowd {
 public:
  explicit Crowd(long total);
  ~Crowd();
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;
  const std::vector<pid_t>& pids() const { return m_pids; }

 private:
  std::vector<pid_t> m_pids;
};

/// Processes listed in /proc now.
long ProcessCount();

/// The pause between two measured operations: the watchdog runs once a
/// second, so its caches are as cold as this leaves them.
void Pace();

template <class F>
double SecondsOf(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// A made-up name that no process bears.
std::string AbsentName();

}  // namespace bench

#endif

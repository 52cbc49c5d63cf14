#ifndef WATCHDOG_PROC_PROGRAM_WATCH_H
#define WATCHDOG_PROC_PROGRAM_WATCH_H

#include <cstdint>
#include <string>

#include "proc/process_table.h"

/// Tells, cycle after cycle, whether the watched program runs.
class ProgramWatch {
 public:
  explicit ProgramWatch(std::string name, ProcessSystem& system = RealProcessSystem());

  /// True exactly when FindProcess(name, FindFirst) would give a pid: some
  /// process bears the name, and the lowest-pid one is not this process.
  bool Seen();

 private:
  std::string m_name;
  ProcessSystem& m_system;
};

#endif

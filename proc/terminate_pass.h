#ifndef WATCHDOG_PROC_TERMINATE_PASS_H
#define WATCHDOG_PROC_TERMINATE_PASS_H

#include <cstdint>
#include <vector>

#include "proc/process_table.h"

class HeldTable;
class System;

/// A process that a terminate pass met: its pid and its start, which together
/// name one process.
struct MetProcess {
  int64_t pid;
  uint64_t startTime;
  bool operator<(const MetProcess& other) const {
    return pid != other.pid ? pid < other.pid : startTime < other.startTime;
  }
};

/// One terminate pass (TerminateAll is one, a restart makes several) over a
/// fresh snapshot (taken into snapshot), for name (not null), less the
/// processes that met holds: each of the others is terminated (TerminateDVR)
/// in ascending pid, and added to met (when given). Once SteadyNs() reaches
/// deadlineNs, no further process is signalled. Gives the highest pid
/// signalled, or 0. With held, the snapshot is read through its names.
int64_t TerminatePass(const char* name, std::vector<MetProcess>* met, int64_t deadlineNs,
                      System& system, ProcessTable& snapshot, HeldTable* held = nullptr);

#endif

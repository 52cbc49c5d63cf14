#ifndef WATCHDOG_PROC_FIND_PROCESS_H
#define WATCHDOG_PROC_FIND_PROCESS_H

#include <cstdint>
#include <vector>

#include "proc/process_table.h"
#include "proc/terminate.h"

class System;

/// What FindProcess does with the processes that bear the name.
enum Action { FindFirst = 0, TerminateAll = 1 };

/// FindFirst: the pid of the lowest-pid process named name, or 0 when there is
/// none or that process is this one. TerminateAll: SIGKILLs every process
/// named name except this one, in ascending pid, each wait ending before the
/// next signal, and gives the highest pid found, or 0. A name is compared in
/// the form the table shows (ListedForm: its first 15 bytes). A null name
/// stands for this process's own command name; when that cannot be read,
/// nothing matches.
int64_t FindProcess(const char* name, Action action, System& system);
/// The same with the snapshot taken into snapshot, whose storage a caller
/// that looks up again and again keeps, so that a lookup allocates nothing
/// once it has grown.
int64_t FindProcess(const char* name, Action action, System& system, ProcessTable& snapshot);

/// A process that a kill pass met: its pid and its start, which together name
/// one process.
struct MetProcess {
  int64_t pid;
  uint64_t started;
  bool operator<(const MetProcess& other) const {
    return pid != other.pid ? pid < other.pid : started < other.started;
  }
};

/// The pass of TerminateAll over a fresh snapshot (taken into snapshot), for
/// name (not null), less the processes that met holds: each of the others is
/// signalled and waited for in ascending pid, and added to met (when given).
/// Once SteadyNs() reaches deadlineNs, no further process is signalled. Gives
/// the highest pid signalled, or 0.
int64_t TerminatePass(const char* name, std::vector<MetProcess>* met, int64_t deadlineNs,
                      System& system, ProcessTable& snapshot);

#endif

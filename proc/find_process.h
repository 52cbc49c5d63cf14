#ifndef WATCHDOG_PROC_FIND_PROCESS_H
#define WATCHDOG_PROC_FIND_PROCESS_H

#include <cstdint>

#include "proc/process_table.h"
#include "proc/terminate.h"

class HeldTable;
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
/// FindFirst for name (not null), the table read through held, which keeps
/// the processes' names open from one lookup to the next (HeldTable). Finds
/// what FindProcess(name, FindFirst) finds.
int64_t FindProcess(const char* name, ProcessTable& snapshot, HeldTable& held);

#endif

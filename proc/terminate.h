#ifndef WATCHDOG_PROC_TERMINATE_H
#define WATCHDOG_PROC_TERMINATE_H

#include <cstdint>

class System;

/// How long a termination waits for a process to leave the table.
constexpr long kTerminateWaitLimitMs = 10000;
/// The pause between polls of a termination wait starts short and doubles
/// up to the longer one.
constexpr long kTerminatePollFirstMs = 2;
constexpr long kTerminatePollMaxMs = 100;

// "DVR", in TerminateDVR and RestartDVR, is the name this system gives the
// watched program: the one long-running program that a watchdog keeps alive.

/// SIGKILLs pid and waits, at most kTerminateWaitLimitMs, until the pid has
/// left the table (collected, where it is a child of this process) or passed
/// to a process of another name. Sends nothing when the pid is no longer
/// listed, or (with expectedName) no longer bears it (in its listed form,
/// ListedForm), and waits only when the signal was sent.
void TerminateDVR(int64_t pid, const char* expectedName, System& system);

#endif

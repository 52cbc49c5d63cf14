#ifndef WATCHDOG_LINUX_PROC_READER_H
#define WATCHDOG_LINUX_PROC_READER_H

#include <sys/types.h>

#include <cstdint>

/// Writes the watchdog's fatal message ("Could not open /proc!") and ends the
/// process with status 1: the process table cannot be read, or a stat file
/// cannot be opened for want of descriptors (a process that may run must
/// never count as gone), or the descriptor limit leaves too few for that.
[[noreturn]] void ExitCouldNotOpenProc();

/// The start time of pid from its stat line under procRoot, or 0 when it is
/// not listed or has ended.
uint64_t StartTimeOf(pid_t pid, const char* procRoot);

#endif

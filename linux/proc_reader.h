#ifndef WATCHDOG_LINUX_PROC_READER_H
#define WATCHDOG_LINUX_PROC_READER_H

#include <sys/types.h>

#include <cstdint>

#include "proc/process_table.h"

/// Writes the watchdog's fatal message ("Could not open /proc!") and ends the
/// process with status 1: the process table cannot be read, or a stat file
/// cannot be opened for want of descriptors (a process that may run must
/// never count as gone), or the descriptor limit leaves too few for that.
[[noreturn]] void ExitCouldNotOpenProc();

/// The start time of pid from its stat line under procRoot, or 0 when it is
/// not listed or has ended.
uint64_t StartTimeOf(pid_t pid, const char* procRoot);

/// Opens the stat file of pid under procRoot, to be read again and again by
/// ReadHeldEntry; -1 when it is not listed. Fatal for want of descriptors, as
/// a lookup's read is.
int OpenStat(pid_t pid, const char* procRoot);

/// The entry from one read at the start of a stat file held open; false once
/// its process has ended (its file then reads as a zombie's, or fails once it
/// is collected: the file stays that process's, whoever gets the pid next).
bool ReadHeldEntry(int fd, ProcessEntry& entry);

#endif

#ifndef WATCHDOG_LINUX_PROC_READER_H
#define WATCHDOG_LINUX_PROC_READER_H

#include <sys/types.h>

#include <cstdint>
#include <functional>

#include "proc/process_table.h"

/// Reads the stat file of the one process pid under procRoot into entry.
/// False when pid is not listed or has ended. A stat file that cannot be
/// opened for want of descriptors ends the process (ProcessTableUnreadable):
/// a process that may run must never count as gone.
bool PeekProcessEntry(int64_t pid, ProcessEntry& entry, const char* procRoot = "/proc");

/// Calls each for every process under procRoot whose stat line is readable
/// and that has not ended; false when procRoot cannot be opened.
bool ListProcessDirectory(const char* procRoot,
                          const std::function<void(const ProcessEntry&)>& each);

/// Writes the watchdog's fatal message and ends the process with status 1:
/// the process table cannot be read.
[[noreturn]] void ProcessTableUnreadable();

/// The start time of pid from its stat line in /proc, or 0 when it is not
/// listed or has ended.
uint64_t StartTimeOf(pid_t pid);

#endif

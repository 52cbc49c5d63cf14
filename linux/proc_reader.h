#ifndef WATCHDOG_LINUX_PROC_READER_H
#define WATCHDOG_LINUX_PROC_READER_H

#include <sys/types.h>

#include <cstdint>

/// The start time of pid from its stat line under procRoot, or 0 when it is
/// not listed or has ended.
uint64_t StartTimeOf(pid_t pid, const char* procRoot);

#endif

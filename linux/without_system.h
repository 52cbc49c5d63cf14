#ifndef WATCHDOG_LINUX_WITHOUT_SYSTEM_H
#define WATCHDOG_LINUX_WITHOUT_SYSTEM_H

#include <cstdint>

#include "proc/find_process.h"
#include "proc/process_table.h"
#include "proc/restart.h"
#include "proc/terminate.h"

// The forms of the process functions that take no System: each is its
// System form on the running kernel (LinuxSystem), as proc/ describes it.

int64_t FindProcess(const char* name, Action action);
void TerminateDVR(int64_t pid);
void RestartDVR(const char* command, const char* name);
/// Reads the process directory at procRoot. Ends the process with status 1
/// when procRoot cannot be opened.
int64_t updateProcessList(ProcessTable& table, char* ownName, uint64_t size,
                          const char* procRoot = "/proc", const char* onlyName = nullptr);

#endif

#ifndef WATCHDOG_LINUX_PIN_H
#define WATCHDOG_LINUX_PIN_H

#include <cstdint>
#include <memory>

#include "proc/system.h"

/// Pins pid by a pidfd; where the kernel has none, by the pid and its start
/// time, which together name one process.
std::unique_ptr<PinnedProcess> PinProcess(int64_t pid);

#endif

#ifndef WATCHDOG_PROC_RESTART_H
#define WATCHDOG_PROC_RESTART_H

class System;

/// The pause after terminating the old instances, so that what they held
/// (devices, ports, files) is free before the new instance starts.
constexpr long kPauseAfterTerminationMs = 5000;

/// Kills every process named name (except this one), pauses when there was
/// any, then starts command as one program without arguments and without
/// waiting for it. The command's bytes are the program's path, whatever they
/// hold. The program starts with SIGTERM and SIGPIPE at their defaults, no
/// signal blocked, and none of the watchdog's descriptors beyond 0, 1 and 2.
void RestartDVR(const char* command, const char* name, System& system);

#endif

#ifndef WATCHDOG_LINUX_START_PROGRAM_H
#define WATCHDOG_LINUX_START_PROGRAM_H

/// Installs the handler that runs in every forked child of this process
/// before its exec, so that each program that LinuxSystem::StartCommand
/// starts gets what RestartDVR promises: SIGTERM and SIGPIPE at their
/// defaults, no signal blocked, and no descriptor of the watchdog's beyond
/// 0, 1 and 2. Called once, at start-up.
void PrepareProgramStarts();

#endif

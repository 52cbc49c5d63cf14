#ifndef WATCHDOG_LINUX_START_COMMAND_H
#define WATCHDOG_LINUX_START_COMMAND_H

/// Installs the handler that runs in every forked child of this process
/// before its exec, so that each program that LinuxSystem::StartCommand
/// starts gets what it promises (linux/linux_system.h). Called once, before
/// main.
void PrepareCommandStarts();

#endif

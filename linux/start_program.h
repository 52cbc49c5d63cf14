#ifndef WATCHDOG_LINUX_START_PROGRAM_H
#define WATCHDOG_LINUX_START_PROGRAM_H

/// The real start of the restart command, as RestartDVR describes it.
void StartProgram(const char* command);

#endif

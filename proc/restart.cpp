#include "proc/restart.h"

#include "proc/find_process.h"
#include "proc/system.h"

void RestartDVR(const char* command, const char* name, System& system) {
  if (FindProcess(name, TerminateAll, system) > 0) system.Pause(kPauseAfterTerminationMs);
  system.StartCommand(command);
}

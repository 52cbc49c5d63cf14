/*
 * Each function builds a LinuxSystem for the one call and passes it to the overload that takes a
 * System, so nothing kept in that object carries over between calls.
 */
#include "linux/without_system.h"

#include "linux/linux_system.h"

int64_t FindProcess(const char* name, Action action) {
  LinuxSystem system;
  return FindProcess(name, action, system);
}

void TerminateDVR(int64_t pid) {
  LinuxSystem system;
  TerminateDVR(pid, nullptr, system);
}

void RestartDVR(const char* command, const char* name) {
  LinuxSystem system;
  RestartDVR(command, name, system);
}

int64_t updateProcessList(ProcessTable& table, char* ownName, uint64_t size, const char* procRoot,
                          const char* onlyName) {
  LinuxSystem system(procRoot);
  return updateProcessList(table, ownName, size, system, onlyName);
}

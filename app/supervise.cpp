#include "app/wdog.h"

// The single-instance header needs the framework's settings before it.
#include <wx/snglinst.h>
#include <wx/utils.h>

#include <pwd.h>
#include <unistd.h>

#include <memory>

#include "app/command_line.h"
#include "app/instance_lock.h"
#include "app/supervision_loop.h"
#include "proc/linux_system.h"

int wdog::OnRun() {
  // From the C library's argument vector: the framework drops an executable
  // name that the locale cannot decode, and then names the application after
  // the next argument.
  const passwd* user = getpwuid(getuid());
  const std::string lockName = LockName(RawCommandLine().values[0], user ? user->pw_name : "");
  std::unique_ptr<wxSingleInstanceChecker> lock;
  if (TakeInstanceLock(lockName, lock) == InstanceLock::AnotherRuns) return 0;

  LinuxSystem system;
  SupervisionLoop loop(system, m_supervision, m_restartCommand, m_heartbeatFile, m_processName);
  for (;;) {
    if (m_exitRequested) return 0;
    if (!loop.Cycle()) return 0;
  }
}

#include "app/wdog.h"

// The single-instance header needs the framework's settings before it.
#include <wx/snglinst.h>
#include <wx/utils.h>

#include "app/instance_lock.h"
#include "app/supervision_loop.h"
#include "proc/linux_system.h"

int wdog::OnRun() {
  const wxString lockName = GetAppName() + wxGetUserId();
  RemoveStaleLock(("/dev/shm/" + lockName).fn_str());
  wxSingleInstanceChecker checker;
  checker.Create(lockName, "/dev/shm");
  if (checker.IsAnotherRunning()) return 0;

  LinuxSystem system;
  SupervisionLoop loop(system, m_supervision, m_restartCommand, m_heartbeatFile, m_processName);
  for (;;) {
    if (m_exitRequested) return 0;
    if (!loop.Cycle()) return 0;
  }
}

#include "app/wdog.h"

// The single-instance header needs the framework's settings before it.
#include <wx/snglinst.h>
#include <wx/utils.h>

#include <cstdint>
#include <string>

#include "app/convert.h"
#include "app/cycle.h"
#include "app/heartbeat.h"
#include "proc/pause.h"
#include "proc/process_table.h"
#include "proc/restart.h"

int wdog::OnRun() {
  wxSingleInstanceChecker checker;
  checker.Create(GetAppName() + wxGetUserId(), "/dev/shm");
  if (checker.IsAnotherRunning()) return 0;

  // The arguments never change after start-up, so they are converted once.
  const std::string command = ToLocaleBytes(m_restartCommand);
  const std::string heartbeatFile = ToFileNameBytes(m_heartbeatFile);
  const std::string name = ToLocaleBytes(m_processName);

  uint16_t failedCycles = 0;
  for (;;) {
    if (m_exitRequested) return 0;
    const time_t now = time(nullptr);
    const time_t heartbeat = HeartbeatTime(heartbeatFile.c_str());
    if (FindProcess(name.c_str(), FindFirst) != 0) m_lastSeen = now;
    if (heartbeat != 0) m_lastHeartbeat = heartbeat;
    failedCycles = CycleFails(now, m_lastHeartbeat, m_lastSeen) ? failedCycles + 1 : 0;

    const HeartbeatCommand request = ReadHeartbeatCommand(heartbeatFile.c_str());
    if (request == HeartbeatCommand::Die) return 0;
    const bool restartRequested = request == HeartbeatCommand::Restart;
    if (!RestartDue(failedCycles, restartRequested)) {
      PauseMs(kCyclePauseMs);
      continue;
    }

    if (restartRequested) {
      // Up to kExitWaitPausesMax pauses for the program to exit by itself.
      for (int pauses = 0; FindProcess(name.c_str(), FindFirst) != 0 && pauses < kExitWaitPausesMax;
           ++pauses) {
        PauseMs(kExitWaitPauseMs);
      }
    }
    TruncateHeartbeat(heartbeatFile.c_str());
    RestartDVR(command.c_str(), name.c_str());
    m_lastHeartbeat = now;
    m_lastSeen = now;
    failedCycles = 0;
  }
}

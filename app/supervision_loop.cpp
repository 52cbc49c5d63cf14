#include "app/supervision_loop.h"

#include "core/first_line.h"
#include "proc/restart.h"
#include "proc/system.h"

int64_t SteadySecondsOf(System& system) { return system.SteadyMs() / 1000; }

SupervisionLoop::SupervisionLoop(System& system, Supervision& supervision,
                                 const std::string& restartCommand,
                                 const std::string& heartbeatFile, const std::string& processName)
    : m_system(system),
      m_supervision(supervision),
      m_restartCommand(restartCommand),
      m_heartbeatFile(heartbeatFile),
      m_processName(processName),
      m_watch(processName, system) {}

bool SupervisionLoop::Cycle() {
  const char* const heartbeatFile = m_heartbeatFile.c_str();
  Observation seen;
  seen.now = SteadySecondsOf(m_system);
  seen.wallNow = m_system.WallSeconds();
  seen.file = m_system.HeartbeatStamp(heartbeatFile);
  seen.seen = m_watch.Seen();
  seen.command = ParseFirstLine(m_system.ReadHeartbeatHead(heartbeatFile).view());

  switch (m_supervision.Step(seen)) {
    case Verdict::Die:
      return false;
    case Verdict::Pause:
      m_system.Pause(kCyclePauseMs);
      return true;
    case Verdict::RestartAfterWait:
      if (!WaitForVoluntaryExit()) return false;
      break;
    case Verdict::Restart:
      break;
  }
  const bool emptied = m_system.EmptyHeartbeat(heartbeatFile);
  const std::optional<FileStamp> afterTruncation = m_system.HeartbeatStamp(heartbeatFile);
  RestartDVR(m_restartCommand.c_str(), m_processName.c_str(), m_system);
  m_supervision.Restarted(SteadySecondsOf(m_system), afterTruncation, emptied);
  m_system.Pause(kCyclePauseMs);
  return true;
}

bool SupervisionLoop::WaitForVoluntaryExit() {
  for (int pauses = 0; pauses < kExitWaitPausesMax && m_watch.Seen(); ++pauses) {
    m_system.Pause(kExitWaitPauseMs);
    const HeartbeatHead head = m_system.ReadHeartbeatHead(m_heartbeatFile.c_str());
    if (ParseFirstLine(head.view()) == HeartbeatCommand::Die) {
      return false;
    }
  }
  return true;
}

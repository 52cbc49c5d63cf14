#include "app/supervision_loop.h"

#include "core/first_line.h"
#include "proc/restart.h"
#include "proc/system.h"

SupervisionLoop::SupervisionLoop(System& system, const std::string& restartCommand,
                                 const std::string& heartbeatFile, const std::string& processName)
    : m_system(system),
      m_restartCommand(restartCommand),
      m_heartbeatFile(heartbeatFile),
      m_processName(processName),
      m_watch(processName, system),
      m_supervision(Now()) {}

int64_t SupervisionLoop::Now() { return m_system.SteadyNs() / kNsPerSecond; }

HeartbeatCommand SupervisionLoop::ReadCommand() {
  return ParseFirstLine(m_system.ReadHeartbeatHead(m_heartbeatFile.c_str()).view());
}

bool SupervisionLoop::Cycle() {
  Observation observation;
  observation.now = Now();
  observation.wallNow = m_system.WallSeconds();
  observation.file = m_system.HeartbeatStamp(m_heartbeatFile.c_str());
  observation.running = m_watch.Running();
  observation.command = ReadCommand();

  switch (m_supervision.Step(observation)) {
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
  const bool emptied = m_system.EmptyHeartbeat(m_heartbeatFile.c_str());
  const std::optional<FileStamp> afterEmptying = m_system.HeartbeatStamp(m_heartbeatFile.c_str());
  RestartDVR(m_restartCommand.c_str(), m_processName.c_str(), m_system, m_watch.KnownMissing());
  m_supervision.Restarted(Now(), afterEmptying, emptied);
  m_system.Pause(kCyclePauseMs);
  return true;
}

bool SupervisionLoop::WaitForVoluntaryExit() {
  for (int pauses = 0; pauses < kExitWaitPausesMax && m_watch.Running(); ++pauses) {
    m_system.Pause(kExitWaitPauseMs);
    if (ReadCommand() == HeartbeatCommand::Die) return false;
  }
  return true;
}

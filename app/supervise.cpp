#include "app/wdog.h"

// The single-instance header needs the framework's settings before it.
#include <wx/snglinst.h>
#include <wx/utils.h>

#include <pwd.h>
#include <unistd.h>

#include <ctime>
#include <memory>

#include "app/command_line.h"
#include "app/heartbeat.h"
#include "app/instance_lock.h"
#include "proc/pause.h"
#include "proc/program_watch.h"
#include "proc/restart.h"

int wdog::OnRun() {
  // From the C library's argument vector: the framework drops an executable
  // name that the locale cannot decode, and then names the application after
  // the next argument.
  const passwd* user = getpwuid(getuid());
  const std::string lockName = LockName(RawCommandLine().values[0], user ? user->pw_name : "");
  std::unique_ptr<wxSingleInstanceChecker> lock;
  if (TakeInstanceLock(lockName, lock) == InstanceLock::AnotherRuns) return 0;

  const char* const heartbeatFile = m_heartbeatFile.c_str();
  ProgramWatch watch(m_processName);
  for (;;) {
    if (m_exitRequested) return 0;
    Observation seen;
    seen.now = SteadySeconds();
    seen.wallNow = time(nullptr);
    seen.file = StampOf(heartbeatFile);
    seen.seen = watch.Seen();
    seen.command = ReadHeartbeatCommand(heartbeatFile);

    switch (m_supervision.Step(seen)) {
      case Verdict::Die:
        return 0;
      case Verdict::Pause:
        PauseMs(kCyclePauseMs);
        continue;
      case Verdict::RestartAfterWait:
        if (!WaitForVoluntaryExit(watch)) return 0;
        break;
      case Verdict::Restart:
        break;
    }
    const bool emptied = TruncateHeartbeat(heartbeatFile);
    const std::optional<FileStamp> afterTruncation = StampOf(heartbeatFile);
    RestartDVR(m_restartCommand.c_str(), m_processName.c_str());
    m_supervision.Restarted(SteadySeconds(), afterTruncation, emptied);
    PauseMs(kCyclePauseMs);
  }
}

bool wdog::WaitForVoluntaryExit(ProgramWatch& watch) {
  for (int pauses = 0; pauses < kExitWaitPausesMax && watch.Seen(); ++pauses) {
    PauseMs(kExitWaitPauseMs);
    if (ReadHeartbeatCommand(m_heartbeatFile.c_str()) == HeartbeatCommand::Die) return false;
  }
  return true;
}

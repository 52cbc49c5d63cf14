#ifndef WATCHDOG_APP_SUPERVISION_LOOP_H
#define WATCHDOG_APP_SUPERVISION_LOOP_H

#include <string>

#include "core/supervision.h"
#include "proc/program_watch.h"

class System;

/// The supervision loop on a system: each cycle observes, lets Supervision
/// decide, and acts (a pause, a restart, the wait after "restart", the end).
/// It owns what the loop keeps between cycles, seeded from the system's
/// clock when it is made; the real run and the simulator build it alike.
class SupervisionLoop {
 public:
  /// The strings must outlive the loop.
  SupervisionLoop(System& system, const std::string& restartCommand,
                  const std::string& heartbeatFile, const std::string& processName);

  /// One cycle, its closing pause included; false when the watchdog ends.
  bool Cycle();

  const ProgramWatch& watch() const { return m_watch; }

 private:
  /// Steady seconds, as the cycle's decisions count them.
  int64_t Now();
  /// The command on the heartbeat file's first line.
  HeartbeatCommand ReadCommand();
  /// Pauses while a program asked to restart exits by itself; false when
  /// "die" was written meanwhile.
  bool WaitForVoluntaryExit();

  System& m_system;
  const std::string& m_restartCommand;
  const std::string& m_heartbeatFile;
  const std::string& m_processName;
  ProgramWatch m_watch;
  Supervision m_supervision;
};

#endif

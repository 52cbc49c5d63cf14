#ifndef WATCHDOG_APP_WDOG_H
#define WATCHDOG_APP_WDOG_H

#include <wx/app.h>

#include <string>

#include "core/supervision.h"

/// The watchdog application: takes the three arguments it is started with and
/// runs the supervision loop until the heartbeat file says "die".
class wdog : public wxAppConsole {
 public:
  ~wdog() override = default;
  bool OnInit() override;
  int OnRun() override;
  int OnExit() override;

 private:
  bool m_exitRequested = false;
  /// The reference times (on the steady clock) and the rest of what the loop
  /// keeps between cycles.
  Supervision m_supervision;
  // The arguments as the bytes given on the command line.
  std::string m_restartCommand;
  std::string m_heartbeatFile;
  std::string m_processName;
};

wxDECLARE_APP(wdog);

#endif

#ifndef WATCHDOG_APP_WDOG_H
#define WATCHDOG_APP_WDOG_H

#include <wx/app.h>
#include <wx/string.h>

#include <ctime>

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
  time_t m_lastHeartbeat = 0;
  time_t m_lastSeen = 0;
  wxString m_restartCommand;
  wxString m_heartbeatFile;
  wxString m_processName;
};

wxDECLARE_APP(wdog);

#endif

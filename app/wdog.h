#ifndef WATCHDOG_APP_WDOG_H
#define WATCHDOG_APP_WDOG_H

#include <wx/app.h>

#include <optional>
#include <string>

#include "app/supervision_loop.h"
#include "linux/linux_system.h"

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
  // The arguments as the bytes given on the command line.
  std::string m_restartCommand;
  std::string m_heartbeatFile;
  std::string m_processName;
  LinuxSystem m_system;
  /// Made once the arguments are taken, which sets the reference times.
  std::optional<SupervisionLoop> m_loop;
};

wxDECLARE_APP(wdog);

#endif

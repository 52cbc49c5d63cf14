#include "app/wdog.h"

#include <csignal>
#include <cstdio>

#include "app/command_line.h"
#include "proc/pause.h"

bool wdog::OnInit() {
  m_exitRequested = false;
  m_supervision = Supervision(SteadySeconds());

  // The C library's own vector, not the framework's: the framework drops an
  // argument that the locale cannot decode and shifts the later ones down.
  const CommandLine& args = RawCommandLine();
  if (args.count > 3) {
    m_restartCommand = args.values[1];
    m_heartbeatFile = args.values[2];
    m_processName = args.values[3];
    signal(SIGTERM, SIG_IGN);
    return true;
  }

  // An empty argument vector leaves no name to show.
  std::fprintf(stderr, "Error: %s should not be run directly.\n",
               args.count > 0 ? args.values[0] : "");
  return false;
}

int wdog::OnExit() {
  m_exitRequested = true;
  return 0;
}

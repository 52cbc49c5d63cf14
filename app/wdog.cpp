#include "app/wdog.h"

#include <clocale>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>

#include "app/convert.h"

bool wdog::OnInit() {
  // The framework never sets the C library's locale; without this, every
  // non-ASCII argument converts to the empty string.
  setlocale(LC_CTYPE, "");
  m_exitRequested = false;
  m_lastHeartbeat = time(nullptr);
  m_lastSeen = time(nullptr);

  if (argc > 3) {
    m_restartCommand = argv[1];
    m_heartbeatFile = argv[2];
    m_processName = argv[3];
    signal(SIGTERM, SIG_IGN);
    return true;
  }

  // An empty argument vector leaves argc at 0: there is no name to show.
  const std::string self = argc > 0 ? ToLocaleBytes(argv[0]) : std::string();
  std::fprintf(stderr, "Error: %s should not be run directly.\n", self.c_str());
  return false;
}

int wdog::OnExit() {
  m_exitRequested = true;
  return 0;
}

#include "app/wdog.h"

// The single-instance header needs the framework's settings before it.
#include <wx/snglinst.h>

#include <cstdio>
#include <memory>

#include "app/instance_lock.h"
#include "linux/before_main.h"
#include "linux/descriptor_limit.h"
#include "linux/login_name.h"
#include "linux/mapped_pages.h"
#include "linux/own_lock.h"
#include "linux/proc_reader.h"
#include "linux/signals.h"
#include "linux/status_file.h"

bool wdog::OnInit() {
  m_exitRequested = false;

  // The C library's own vector, not the framework's: the framework drops an
  // argument that the locale cannot decode and shifts the later ones down.
  const CommandLine& args = RawCommandLine();
  if (args.count > 3) {
    m_restartCommand = args.values[1];
    m_heartbeatFile = args.values[2];
    m_processName = args.values[3];
    m_loop.emplace(m_system, m_restartCommand, m_heartbeatFile, m_processName);
    IgnoreSigterm();
    return true;
  }

  // An empty argument vector leaves no name to show.
  std::fprintf(stderr, "Error: %s should not be run directly.\n",
               args.count > 0 ? args.values[0] : "");
  return false;
}

int wdog::OnRun() {
  // The hard limit would not let the start-up raise it far enough: rather
  // end than supervise with lookups that may fail.
  if (!HasDescriptorsNeeded()) ExitCouldNotOpenProc();
  // From the C library's argument vector: the framework drops an executable
  // name that the locale cannot decode, and then names the application after
  // the next argument.
  const std::string lockName = LockName(RawCommandLine().values[0], LoginName());
  std::unique_ptr<wxSingleInstanceChecker> lock;
  int ownLockReason = 0;
  if (TakeInstanceLock(lockName, lock, &ownLockReason) == InstanceLock::AnotherRuns) return 0;
  m_loop->OwnLock(OwnLockPath(lockName), ownLockReason);
  m_system.OpenStatusPlace(StatusFileName(LockName(RawCommandLine().values[0], "")));

  for (;;) {
    if (m_exitRequested) return 0;
    if (!m_loop->Cycle()) return 0;
    if (m_loop->settled()) ReleaseUnchangedFilePages();
  }
}

int wdog::OnExit() {
  m_exitRequested = true;
  return 0;
}

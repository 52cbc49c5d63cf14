#include "linux/start_command.h"

#include <pthread.h>
#include <stdlib.h>
#include <wx/app.h>
#include <wx/utils.h>

#include <cinttypes>
#include <cstdio>

#include "linux/before_main.h"
#include "linux/descriptor_limit.h"
#include "linux/inherited_state.h"
#include "linux/linux_system.h"
#include "linux/signals.h"

namespace {

// The variables that the next started program gets, made in the parent so
// that the child only hands them to setenv. Empty when no start is under way:
// the handler then adds nothing to a fork that is no start of the command.
struct StartVariables {
  bool pending = false;
  char reason[16] = {};
  char age[24] = {};
  char starts[24] = {};
};
StartVariables g_variables;

// The framework's execute call forks, so the child between fork and exec is
// where the watchdog's own settings are taken back from the program it
// starts; the watchdog itself is never without them.
void ResetInChild() {
  RestoreSignalsForProgram();
  // The framework closes only descriptors below 1024 in the child.
  MarkInheritedDescriptorsCloseOnExec();
  // After the sweep, which may count up to the limit.
  RestoreDescriptorLimit(DescriptorLimitGiven());
  // The watchdog is single-threaded, so the child may still allocate. These
  // replace any of the names that the watchdog itself was started with.
  if (g_variables.pending) {
    setenv("WDOG_REASON", g_variables.reason, 1);
    setenv("WDOG_HEARTBEAT_AGE", g_variables.age, 1);
    setenv("WDOG_STARTS", g_variables.starts, 1);
  }
}

}  // namespace

void PrepareCommandStarts() { pthread_atfork(nullptr, nullptr, ResetInChild); }

void LinuxSystem::StartCommand(const char* command, const StartReason* reason) {
  if (reason != nullptr) {
    g_variables.pending = true;
    snprintf(g_variables.reason, sizeof g_variables.reason, "%s", CauseWord(reason->cause));
    snprintf(g_variables.age, sizeof g_variables.age, "%" PRId64, reason->heartbeatAge);
    snprintf(g_variables.starts, sizeof g_variables.starts, "%" PRIu64, reason->starts);
  }
  // The vector form is handed to execvp as it is: the command's bytes are
  // the program's path whatever they hold (spaces, quotes, backslashes,
  // bytes of no encoding), and the program gets no argument.
  const char* const argv[] = {command, nullptr};
  wxExecute(argv, wxEXEC_ASYNC, nullptr, nullptr);
  g_variables.pending = false;
}

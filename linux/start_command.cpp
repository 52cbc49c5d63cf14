#include "linux/start_command.h"

#include <pthread.h>
#include <wx/app.h>
#include <wx/utils.h>

#include "linux/before_main.h"
#include "linux/descriptor_limit.h"
#include "linux/inherited_state.h"
#include "linux/linux_system.h"
#include "linux/signals.h"

namespace {

// The framework's execute call forks, so the child between fork and exec is
// where the watchdog's own settings are taken back from the program it
// starts; the watchdog itself is never without them.
void ResetInChild() {
  RestoreSignalsForProgram();
  // The framework closes only descriptors below 1024 in the child.
  MarkInheritedDescriptorsCloseOnExec();
  // After the sweep, which may count up to the limit.
  RestoreDescriptorLimit(DescriptorLimitGiven());
}

}  // namespace

void PrepareCommandStarts() { pthread_atfork(nullptr, nullptr, ResetInChild); }

void LinuxSystem::StartCommand(const char* command) {
  // The vector form is handed to execvp as it is: the command's bytes are
  // the program's path whatever they hold (spaces, quotes, backslashes,
  // bytes of no encoding), and the program gets no argument.
  const char* const argv[] = {command, nullptr};
  wxExecute(argv, wxEXEC_ASYNC, nullptr, nullptr);
}

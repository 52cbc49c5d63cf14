#include "linux/start_program.h"

#include <pthread.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/utils.h>

#include <csignal>

#include "linux/inherited_state.h"

namespace {

// Runs in every child between fork and exec. The framework's execute call
// forks, so this is where the watchdog's own settings are taken back from the
// program it starts; the watchdog itself is never without them.
void ResetInChild() {
  signal(SIGTERM, SIG_DFL);
  signal(SIGPIPE, SIG_DFL);
  TakeBackSigchld();
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // The framework closes only descriptors below 1024 in the child.
  MarkInheritedDescriptorsCloseOnExec();
  // After the sweep, which may count up to the limit.
  RestoreDescriptorLimit();
}

void PrepareChildren() {
  // The handler stays registered for the process's life, so once is enough.
  static const bool prepared = pthread_atfork(nullptr, nullptr, ResetInChild) == 0;
  (void)prepared;
}

}  // namespace

void StartProgram(const char* command) {
  PrepareChildren();
  // The vector form is handed to execvp as it is: the command's bytes are
  // the program's path whatever they hold (spaces, quotes, backslashes,
  // bytes of no encoding), and the program gets no argument.
  const char* const argv[] = {command, nullptr};
  wxExecute(argv, wxEXEC_ASYNC, nullptr, nullptr);
}

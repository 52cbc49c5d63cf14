#include "proc/restart.h"

#include <pthread.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/utils.h>

#include <csignal>
#include <cstring>
#include <string_view>
#include <vector>

#include "proc/find_process.h"
#include "proc/inherited_state.h"
#include "proc/linux_system.h"
#include "proc/stat_line.h"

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
}

void PrepareChildren() {
  // The handler stays registered for the process's life, so once is enough.
  static const bool prepared = pthread_atfork(nullptr, nullptr, ResetInChild) == 0;
  (void)prepared;
}

}  // namespace

void RestartDVR(const char* command, const char* name) {
  LinuxSystem system;
  RestartDVR(command, name, system);
}

bool TerminateEveryInstance(const char* name, System& system) {
  char wanted[kCommandNameMax + 1] = {};
  const std::string_view form = ListedForm(name);
  std::memcpy(wanted, form.data(), form.size());
  std::vector<MetProcess> met;
  if (TerminatePass(wanted, &met, INT64_MAX, system) == 0) return false;
  const int64_t deadline = system.SteadyMs() + kKillPassesAfterFirstMs;
  for (int pass = 2; pass <= kKillPassesMax; ++pass) {
    if (TerminatePass(wanted, &met, deadline, system) == 0) break;
  }
  return true;
}

void RestartDVR(const char* command, const char* name, System& system) {
  if (TerminateEveryInstance(name, system)) system.Pause(kPauseAfterTerminationMs);
  system.StartCommand(command);
}

void StartProgram(const char* command) {
  PrepareChildren();
  // The vector form is handed to execvp as it is: the command's bytes are
  // the program's path whatever they hold (spaces, quotes, backslashes,
  // bytes of no encoding), and the program gets no argument.
  const char* const argv[] = {command, nullptr};
  wxExecute(argv, wxEXEC_ASYNC, nullptr, nullptr);
}

#include <sys/wait.h>
#include <wx/app.h>

#include "linux/linux_system.h"

namespace {

// Collects the ended child that waitid found with idType and id, looked at
// first without collecting: one that the framework started must be collected
// by the framework, which frees its bookkeeping for the child only then.
bool Collect(idtype_t idType, id_t id) {
  siginfo_t ended{};
  if (waitid(idType, id, &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid == 0) {
    return false;
  }
  // Without an event loop the framework's deferred SIGCHLD handling runs
  // only when asked for.
  if (wxTheApp != nullptr) wxTheApp->CheckSignal();
  // Collects the child unless the framework has; its pid cannot have been
  // reused meanwhile, since nothing here starts a process.
  waitpid(ended.si_pid, nullptr, WNOHANG);
  return true;
}

}  // namespace

void LinuxSystem::CollectEndedChildren() {
  // Each turn collects one, and nothing here starts another: the loop ends.
  while (Collect(P_ALL, 0)) {
  }
}

void LinuxSystem::CollectEndedChild(int64_t pid) { Collect(P_PID, static_cast<id_t>(pid)); }

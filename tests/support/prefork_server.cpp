// A prefork server for the tests: prefork_server NAME WORKERS
// Takes the command name NAME, starts WORKERS workers, which bear it too, and
// starts a new worker for each one that ends, for as long as it runs itself.
// A worker only waits to be killed; it outlives the server.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

void StartWorker() {
  if (fork() == 0) {
    for (;;) pause();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  // Set before the first fork: each worker inherits it.
  prctl(PR_SET_NAME, argv[1]);
  for (int workers = std::atoi(argv[2]); workers > 0; --workers) StartWorker();
  for (;;) {
    if (wait(nullptr) > 0) {
      StartWorker();
    } else if (errno == ECHILD) {
      sleep(1);  // no worker could be started: try again, without spinning
      StartWorker();
    }
  }
}

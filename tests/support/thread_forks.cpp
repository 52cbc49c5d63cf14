// A program whose second thread takes a command name, then, once the program
// is sent SIGUSR1, forks: the child is a new process that bears the name,
// while the program's own (its main thread's) stays as it was. Takes the name.
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

namespace {

const char* g_name = "";

void* RenameAndFork(void*) {
  prctl(PR_SET_NAME, g_name);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  int signal = 0;
  sigwait(&usr1, &signal);
  if (fork() == 0) {
    for (;;) pause();
  }
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  g_name = argv[1];
  // Blocked in both threads, so that the second one's sigwait takes it.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, RenameAndFork, nullptr) != 0) return 1;
  for (;;) pause();
}
